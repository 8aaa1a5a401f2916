import { describe, expect, it } from "vitest";
import { act, render } from "@testing-library/react";
import { createStore, initialState, shallowEqual, useStoreSelector, type UiState } from "../../src/store/uiStore";

describe("store", () => {
  it("notifies only when a patched key changes identity, and merges shallowly", () => {
    const store = createStore(initialState("en-GB"));
    let calls = 0;
    const off = store.subscribe(() => calls++);
    const history = store.getState().history;
    store.setState({ history, syncing: false });
    store.setState(() => ({}));
    expect(calls).toBe(0);
    store.setState({ history: [] });
    store.setState((s) => ({ syncing: !s.syncing }));
    expect(calls).toBe(2);
    expect(store.getState().lang).toBe("en");
    expect(store.getState().syncing).toBe(true);
    off();
    store.setState({ syncing: false });
    expect(calls).toBe(2);
  });

  it("resolves the first language from the web view's locale", () => {
    expect(initialState("xx").lang).toBe("en");
    expect(initialState("fr-CA").lang).toBe("fr");
  });

  it.each([
    [[1, 2], [1, 2], true],
    [[1, 2], [1, 2, 3], false],
    [{ a: 1 }, { a: 1 }, true],
    [{ a: {} }, { a: {} }, false],
    [{ a: 1 }, { b: 1 }, false],
    [[1], { 0: 1 }, false],
    [null, null, true],
  ])("shallowEqual(%j, %j) is %s", (a, b, expected) => {
    expect(shallowEqual(a, b)).toBe(expected);
  });

  it("re-renders a selector's user only when the selected value changes", () => {
    const store = createStore(initialState("fr-FR"));
    let renders = 0;
    const select = (s: UiState) => s.toasts.map((t) => t.message);
    function Probe() {
      renders++;
      const messages = useStoreSelector(select, shallowEqual, store);
      return <p>{messages.join(",")}</p>;
    }
    const view = render(<Probe />);
    const before = renders;
    act(() => store.setState({ syncing: true }));
    act(() => store.setState({ toasts: [...store.getState().toasts] }));
    expect(renders).toBe(before);
    act(() => store.setState({ toasts: [{ id: 1, tone: "info", message: "<b>salut</b>" }] }));
    expect(renders).toBe(before + 1);
    // Texts reach the page as text, never as markup.
    expect(view.container.querySelector("b")).toBeNull();
    expect(view.container.textContent).toBe("<b>salut</b>");
  });
});
