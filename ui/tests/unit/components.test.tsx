import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { fallbackColour, PosterImage, srcSetOf } from "../../src/components/Poster";
import { GameActionButton, TaskControls } from "../../src/components/GameActionButton";
import { ProgressBar } from "../../src/components/ProgressBar";
import { DownloadsScreen, SPEED_CHART_INTERVAL_MS, SpeedChart, speedPoints } from "../../src/screens/DownloadsScreen";
import { ActivityPill } from "../../src/components/TopBar";
import { ToastStack } from "../../src/components/ToastStack";
import { HomeScreen } from "../../src/screens/HomeScreen";
import { UpdateBanner } from "../../src/components/UpdateBanner";
import { GameDetailScreen } from "../../src/screens/GameDetailScreen";
import { ForgetQuestion } from "../../src/components/ForgetQuestion";
import { ModalDialog } from "../../src/components/Dialogs";
import { initialState, uiStore } from "../../src/store/uiStore";
import { catalog, game, installed, task, UPDATER, view } from "./support/fixtures";
import fr from "../../src/locales/fr";

vi.mock("../../src/components/ops", () => ({
  installGame: vi.fn(),
  launchGame: vi.fn(),
  pauseTask: vi.fn(),
  resumeTask: vi.fn(),
  cancelTask: vi.fn(),
  dismissToast: vi.fn(),
  uninstallGame: vi.fn(),
  forgetGame: vi.fn(),
  closeForgetQuestion: vi.fn(),
  verifyGame: vi.fn(),
  openGameFolder: vi.fn(),
  openLink: vi.fn(),
}));
const ops = await import("../../src/components/ops");

const img = (url: string, width: number) => ({ url, width, height: width });

beforeEach(() => {
  uiStore.setState({ ...initialState("fr-FR"), lang: "fr" });
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe("posters", () => {
  it("gives a game the same fallback colour every time, from the four", () => {
    const seen = new Set(["lune-noire", "a", "b", "c", "d", "e", "f", "jeu-2"].map(fallbackColour));
    expect(fallbackColour("lune-noire")).toBe(fallbackColour("lune-noire"));
    for (const c of seen) expect(["blue", "violet", "magenta", "cyan"]).toContain(c);
    expect(seen.size).toBeGreaterThan(1);
  });

  it.each([
    [[img("s", 180), img("l", 360)], "s 180w, l 360w"],
    [[img("s", 180), img("s", 180)], "s 180w"],
    [[img("s", 180), img("l", 0)], undefined],
    [[null, img("l", 360)], "l 360w"],
  ])("source set of %j", (images, expected) => {
    expect(srcSetOf(...images)).toBe(expected);
  });

  it("starts with the fallback without a poster and falls back when the image fails", () => {
    const { container, rerender } = render(<PosterImage game={game("sans-image")} title="Sans image" />);
    expect(container.querySelector(".poster-fallback")?.textContent).toBe("Sans image");
    const withPoster = game("avec-image", { poster: { small: img("/p-small", 180), large: img("/p-large", 360) } });
    rerender(<PosterImage game={withPoster} title="Avec image" />);
    const el = container.querySelector("img.poster-img")!;
    expect(el.getAttribute("srcset")).toBe("/p-small 180w, /p-large 360w");
    fireEvent.error(el);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".poster-fallback")?.className).toContain(`poster-fallback--${fallbackColour("avec-image")}`);
  });
});

describe("ProgressBar", () => {
  it.each([
    [0.5, "50", "0.5"],
    [1.7, "100", "1"],
    [Number.NaN, "0", "0"],
  ])("value %s", (value, now, p) => {
    const { container } = render(<ProgressBar value={value} label="x" />);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe(now);
    expect((container.querySelector(".progress__fill") as HTMLElement).style.getPropertyValue("--p")).toBe(p);
  });

  it("is indeterminate without a value", () => {
    render(<ProgressBar value={null} label="x" />);
    const bar = screen.getByRole("progressbar");
    expect(bar.className).toContain("progress--indeterminate");
    expect(bar.hasAttribute("aria-valuenow")).toBe(false);
  });
});

describe("TaskControls", () => {
  it.each([
    ["queued", ["pause", "cancel"], []],
    ["downloading", ["pause", "cancel"], []],
    ["paused", ["resume", "cancel"], []],
    ["verifying", ["cancel"], []],
    ["installing", ["cancel"], ["cancel"]],
    ["completed", [], []],
  ])("phase %s", (phase, shown, disabled) => {
    const { container } = render(<TaskControls id="g" task={task("g", phase)} labelled />);
    const buttons = [...container.querySelectorAll("button")];
    expect(buttons.map((b) => b.dataset.control)).toEqual(shown);
    expect(buttons.filter((b) => b.disabled).map((b) => b.dataset.control)).toEqual(disabled);
  });

  it("draws its own tooltips, which follow the control under a resting pointer", () => {
    const { container, rerender } = render(<TaskControls id="g" task={task("g", "downloading")} />);
    const tips = () => [...container.querySelectorAll("button")].map((b) => [b.getAttribute("title"), b.dataset.tip]);
    expect(tips()).toEqual([
      [null, "Pause"],
      [null, "Annuler"],
    ]);
    rerender(<TaskControls id="g" task={task("g", "paused")} />);
    expect(tips()).toEqual([
      [null, "Reprendre"],
      [null, "Annuler"],
    ]);
  });

  it("runs the controller's operation for the game", () => {
    render(<TaskControls id="g" task={task("g", "downloading")} />);
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    expect(ops.pauseTask).toHaveBeenCalledWith("g");
  });

  // A key press always acts; a pointer click on a control just drawn, or one that continues a
  // double click begun elsewhere, is the rest of a click meant for something else.
  it.each([
    ["a key press on the control just drawn", 100, 0, 1],
    ["a click on the control just drawn", 100, 1, 0],
    ["a click on the control drawn a while ago", 1000, 1, 1],
    ["the second click of a double click begun elsewhere", 1000, 2, 0],
  ])("takes %s as the person's intention or not", (_what, at, detail, calls) => {
    const clock = vi.spyOn(performance, "now").mockReturnValue(0);
    render(<TaskControls id="g" task={task("g", "downloading")} />);
    clock.mockReturnValue(at);
    fireEvent.click(document.body, { detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Pause" }), { detail });
    expect(ops.pauseTask).toHaveBeenCalledTimes(calls);
    clock.mockRestore();
  });
});

describe("GameActionButton", () => {
  function setGame(v: ReturnType<typeof view>, pending: string[] = []) {
    act(() => {
      uiStore.setState({
        gamesById: new Map([["g", game("g")]]),
        views: new Map([["g", v]]),
        pending: new Set(pending),
      });
    });
  }

  it("keeps the check's look while a verify reads the files, whatever the game's view says", () => {
    setGame(view("g", "running", { installed: installed("g") }));
    act(() => uiStore.setState({ verifying: new Set(["g"]) }));
    const { container } = render(<GameActionButton id="g" />);
    expect(container.querySelector(".btn--progress")?.getAttribute("data-state")).toBe("verifying");
    expect(container.querySelector(".btn__fill--indeterminate")).not.toBeNull();
    act(() => uiStore.setState({ verifying: new Set() }));
    expect(container.querySelector(".btn--progress")).toBeNull();
  });

  it("shows an indeterminate fill while installing without a task", () => {
    setGame(view("g", "installing"));
    const { container } = render(<GameActionButton id="g" controls />);
    expect(container.querySelector(".btn__fill--indeterminate")).not.toBeNull();
    expect(container.querySelector(".btn--progress")?.getAttribute("data-state")).toBe("installing");
  });

  it("reads Launching and ignores clicks while the launch is pending", () => {
    setGame(view("g", "installed"), ["launch_game:g"]);
    render(<GameActionButton id="g" />);
    const button = screen.getByRole("button", { name: "Lancement…" });
    expect(button.getAttribute("aria-busy")).toBe("true");
    fireEvent.click(button);
    expect(ops.launchGame).not.toHaveBeenCalled();
  });

  it("offers Update with a second Play button, each sending its command", () => {
    setGame(view("g", "update_available"));
    render(<GameActionButton id="g" />);
    fireEvent.click(screen.getByRole("button", { name: "Mettre à jour" }));
    fireEvent.click(screen.getByRole("button", { name: "Jouer" }));
    expect(ops.installGame).toHaveBeenCalledWith("g");
    expect(ops.launchGame).toHaveBeenCalledWith("g");
  });

  it.each([
    [25, 100, "25"],
    [2496, 10_000, "24"],
    [29, 100, "29"],
    [99_999_999, 100_000_000, "99"],
  ])("shows %i of %i bytes as %s percent on the button, in the top bar and on the downloads card alike", (done, total, pct) => {
    setGame(view("g", "downloading", { task: task("g", "downloading", { bytes_done: done, bytes_total: total }) }));
    act(() => uiStore.setState({ phase: "ready" }));
    const percent = new RegExp(`^${pct}\\s?%$`);
    render(<GameActionButton id="g" />);
    expect(document.querySelector(".btn__label")?.textContent).toMatch(new RegExp(`^Téléchargement · ${pct}\\s?%$`));
    cleanup();
    render(<ActivityPill />);
    expect(document.querySelector(".nav-pill")?.textContent).toMatch(percent);
    cleanup();
    render(<DownloadsScreen />);
    expect(document.querySelector(".dl-active__percent")?.textContent).toMatch(percent);
  });
});

describe("GameDetailScreen", () => {
  // A game the catalog withdrew keeps its page while the engine holds something of it.
  it.each([
    ["a paused download", view("retire", "paused", { task: task("retire", "paused") }), fr.library.removedWithTask, ["resume", "cancel"]],
    ["a queued download", view("retire", "queued", { task: task("retire", "queued") }), fr.library.removedWithTask, ["pause", "cancel"]],
    ["an installed game", view("retire", "installed", { installed: installed("retire") }), fr.library.removedFromCatalog, []],
  ])("shows a withdrawn game holding %s under its last title, with its controls", (_what, held, note, controls) => {
    act(() => {
      uiStore.setState({
        phase: "ready",
        views: new Map([["retire", held]]),
        formerTitles: new Map([["retire", { fr: "Jeu retiré", en: null }]]),
      });
    });
    render(<GameDetailScreen id="retire" />);
    expect(screen.queryByText(fr.game.notFoundTitle)).toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Jeu retiré");
    expect(screen.getByText(note)).toBeTruthy();
    expect([...document.querySelectorAll("[data-control]")].map((b) => b.getAttribute("data-control"))).toEqual(controls);
  });

  it("says a game is not found once the engine holds nothing of it", () => {
    act(() => {
      uiStore.setState({ phase: "ready", views: new Map([["retire", view("retire", "unavailable")]]) });
    });
    render(<GameDetailScreen id="retire" />);
    expect(screen.getByText(fr.game.notFoundTitle)).toBeTruthy();
  });

  /** The game page and the page frame's question, with the uninstall's answers in the test's hands. */
  function uninstallWithAnswers() {
    act(() => {
      uiStore.setState({
        phase: "ready",
        gamesById: new Map([["g", game("g")]]),
        views: new Map([["g", view("g", "installed", { installed: installed("g") })]]),
      });
    });
    // The controller's side: a missing library puts the game's question in the store.
    vi.mocked(ops.closeForgetQuestion).mockImplementation((id) =>
      uiStore.setState((s) => ({ forgetQuestions: s.forgetQuestions.filter((q) => q !== id) })),
    );
    const answers: ((libraryMissing: boolean) => void)[] = [];
    vi.mocked(ops.uninstallGame).mockImplementation(
      () =>
        new Promise((resolve) =>
          answers.push((libraryMissing) => {
            if (libraryMissing) uiStore.setState({ forgetQuestions: ["g"] });
            resolve(false);
          }),
        ),
    );
    render(<ForgetQuestion />);
    const page = render(<GameDetailScreen id="g" />);
    return {
      page,
      dialogTitles: () => [...document.querySelectorAll("dialog[open] .dialog__title")].map((h) => h.textContent),
      forgetTitle: fr.game.forgetTitle.replace("{title}", "\u2068g\u2069"),
      uninstall() {
        fireEvent.click(screen.getByRole("button", { name: fr.common.moreActions }));
        fireEvent.click(screen.getByRole("menuitem", { name: fr.action.uninstall }));
        fireEvent.click(screen.getByRole("button", { name: fr.game.uninstallConfirm }));
      },
      async answer(libraryMissing: boolean) {
        await act(async () => answers.shift()!(libraryMissing));
      },
    };
  }

  it("offers to forget a game only after its uninstall found the game's library missing, and asks first", async () => {
    const { dialogTitles, forgetTitle, uninstall, answer } = uninstallWithAnswers();
    uninstall();
    await answer(false); // any other refusal: its toast, no second question
    expect(dialogTitles()).toEqual([]);
    uninstall();
    await answer(true);
    expect(dialogTitles()).toEqual([forgetTitle]);
    expect(screen.getByText(fr.game.forgetBody)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: fr.common.cancel }));
    expect(dialogTitles()).toEqual([]);
    expect(ops.forgetGame).not.toHaveBeenCalled();
  });

  it("asks whether to forget the game even when the person left its page before the answer", async () => {
    const { page, dialogTitles, forgetTitle, uninstall, answer } = uninstallWithAnswers();
    uninstall();
    page.unmount();
    await answer(true);
    expect(dialogTitles()).toEqual([forgetTitle]);
    fireEvent.click(screen.getByRole("button", { name: fr.game.forgetConfirm }));
    expect(ops.forgetGame).toHaveBeenCalledExactlyOnceWith("g");
    expect(dialogTitles()).toEqual([]);
  });

  it("drops the question when the game left the library meanwhile", () => {
    act(() => {
      uiStore.setState({ phase: "ready", gamesById: new Map([["g", game("g")]]), forgetQuestions: ["g"] });
    });
    render(<ForgetQuestion />);
    expect(document.querySelector("dialog[open]")).toBeNull();
    expect(ops.closeForgetQuestion).toHaveBeenCalledWith("g");
  });
});

describe("ModalDialog", () => {
  // The control that opened a dialog gets the focus back; when it is gone (at the close, or
  // removed afterwards by what the dialog confirmed), the dialog's fallback target gets it.
  it.each([
    ["stays", "opener"],
    ["is gone when the dialog closes", "fallback"],
    ["is removed after the dialog closed", "fallback"],
  ])("gives the focus on closing when the opener %s to the %s", async (when, expected) => {
    function Frame({ open, opener }: { open: boolean; opener: boolean }) {
      return (
        <>
          {opener ? <button type="button">opener</button> : null}
          <button type="button">fallback</button>
          <ModalDialog open={open} onClose={() => undefined} label="d" fallbackFocus={() => screen.queryByText("fallback")}>
            <button type="button">inside</button>
          </ModalDialog>
        </>
      );
    }
    const { rerender } = render(<Frame open={false} opener />);
    screen.getByText("opener").focus();
    rerender(<Frame open opener />);
    screen.getByText("inside").focus();
    rerender(<Frame open={false} opener={when !== "is gone when the dialog closes"} />);
    if (when === "is removed after the dialog closed") {
      expect(document.activeElement).toBe(screen.getByText("opener"));
      rerender(<Frame open={false} opener={false} />);
      await act(async () => undefined);
    }
    expect(document.activeElement).toBe(screen.getByText(expected));
  });
});

describe("HomeScreen", () => {
  it("names the hero with the game's title and draws the rows in view first, then the others", async () => {
    const banner = { medium: img("/b-m", 960), large: img("/b-l", 1920), focus: { x: 0.5, y: 0.5 } };
    const categories = [1, 2, 3, 4].map((id) => ({ id, slug: `c${id}`, name: { fr: `Catégorie ${id}`, en: null }, position: id }));
    const games = [1, 2, 3, 4].map((c) => game(`g${c}`, { categories: [c], title: { fr: `Jeu ${c}`, en: null } }));
    games[0] = { ...games[0]!, banner };
    const doc = catalog(games, { categories, featured_game_id: "g1" });
    act(() => {
      uiStore.setState({ phase: "ready", catalog: doc, gamesById: new Map(games.map((g) => [g.id, g])) });
    });
    render(<HomeScreen />);
    expect(screen.getByRole("region", { name: "Jeu à la une : \u2068Jeu 1\u2069" })).toBeTruthy();
    expect(document.querySelectorAll(".rows .row")).toHaveLength(2);
    await vi.waitFor(() => expect(document.querySelectorAll(".rows .row")).toHaveLength(4));
    expect([...document.querySelectorAll(".row__title")].map((h) => h.textContent)).toEqual(
      ["Catégorie 1", "Catégorie 2", "Catégorie 3", "Catégorie 4"],
    );
  });
});

describe("DownloadsScreen", () => {
  it("shows the speed as being estimated until the first measurement, then the speed", () => {
    const downloading = (speed: number) =>
      view("g", "downloading", { task: task("g", "downloading", { bytes_done: 35, bytes_total: 100, speed_bps: speed }) });
    act(() => uiStore.setState({ phase: "ready", gamesById: new Map([["g", game("g")]]), views: new Map([["g", downloading(0)]]) }));
    render(<DownloadsScreen />);
    const speed = () => document.querySelector(".stats dd")?.textContent;
    expect(speed()).toBe("Calcul en cours…");
    act(() => uiStore.setState({ views: new Map([["g", downloading(2 * 1024 * 1024)]]) }));
    expect(speed()).toMatch(/^2,0\s?Mo\/s$/);
  });
});

describe("DownloadsScreen, a task of a game the catalog withdrew", () => {
  it("is listed under the title the catalog last gave it", () => {
    act(() =>
      uiStore.setState({
        phase: "ready",
        views: new Map([["star-forge", view("star-forge", "paused", { task: task("star-forge", "paused") })]]),
        formerTitles: new Map([["star-forge", { fr: "Forge stellaire", en: "Star Forge" }]]),
      }),
    );
    const { container } = render(<DownloadsScreen />);
    expect(container.textContent).toContain("Forge stellaire");
  });
});

describe("UpdateBanner", () => {
  const ready = (blocked_reason: "tasks_active" | "game_running") => ({ ...UPDATER, state: "ready", version: "1.1.0", blocked_reason });
  it.each([
    ["game_running", view("g", "running", { installed: installed("g") }), view("g", "installed", { installed: installed("g") }), "A game is running"],
    ["tasks_active", view("g", "downloading", { task: task("g", "downloading") }), view("g", "installed", { installed: installed("g") }), "An installation is in progress"],
    ["tasks_active", view("g", "queued", { task: task("g", "queued") }), view("g", "paused", { task: task("g", "paused") }), "An installation is in progress"],
  ] as const)("says why the update waits (%s) only while the cause holds", (reason, holding, gone, text) => {
    act(() =>
      uiStore.setState({ phase: "ready", lang: "en", updater: ready(reason) as never, views: new Map([["g", holding]]) }),
    );
    const { container } = render(<UpdateBanner />);
    expect(container.querySelector(".update-banner__blocked")?.textContent).toContain(text);
    act(() => uiStore.setState({ views: new Map([["g", gone]]) }));
    expect(container.querySelector(".update-banner")).not.toBeNull();
    expect(container.querySelector(".update-banner__blocked")).toBeNull();
  });
});

describe("speedPoints", () => {
  it.each([
    [[0, 50, 100], "0.0,44.0 120.0,24.0 240.0,4.0"],
    [[0, 0], "0.0,44.0 240.0,44.0"],
    [[7], "0.0,4.0"],
  ])("%j", (samples, points) => {
    expect(speedPoints(samples)).toBe(points);
  });

  it("redraws the chart at most every interval, and ends on the newest samples", async () => {
    const [a, b, c] = [[1, 2], [1, 2, 3], [1, 2, 3, 9]];
    const { container, rerender } = render(<SpeedChart samples={a} label="Débit" />);
    const line = () => container.querySelector("polyline")?.getAttribute("points");
    expect(line()).toBe(speedPoints(a));
    rerender(<SpeedChart samples={b} label="Débit" />);
    expect(line()).toBe(speedPoints(b));
    rerender(<SpeedChart samples={c} label="Débit" />);
    expect(line()).toBe(speedPoints(b));
    await vi.waitFor(() => expect(line()).toBe(speedPoints(c)), { timeout: 4 * SPEED_CHART_INTERVAL_MS });
  });
});

describe("ToastStack", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["info", 6000],
    ["error", 10000],
  ] as const)("a %s toast closes after %i ms, but not while the pointer is on it", (tone, ms) => {
    vi.useFakeTimers();
    act(() => uiStore.setState({ toasts: [{ id: 7, tone, message: "Bonjour" }] }));
    const { container } = render(<ToastStack />);
    const toast = container.querySelector(".toast")!;
    expect(toast.getAttribute("role")).toBe(tone === "error" ? "alert" : null);
    fireEvent.pointerEnter(toast);
    act(() => {
      vi.advanceTimersByTime(20_000);
    });
    expect(ops.dismissToast).not.toHaveBeenCalled();
    fireEvent.pointerLeave(toast);
    act(() => {
      vi.advanceTimersByTime(ms - 1);
    });
    expect(ops.dismissToast).not.toHaveBeenCalled();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(ops.dismissToast).toHaveBeenCalledWith(7);
  });
});
