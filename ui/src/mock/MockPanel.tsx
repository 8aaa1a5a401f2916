// A small panel to drive the development fake: network, failures, catalog size, launcher
// update, running games, library move order. Development and test builds only.

import { useState } from "react";
import { createRoot } from "react-dom/client";
import type { ErrorCode } from "../ipc/types";
import { ERROR_CODES } from "../ipc/types";
import { getFakeBackend, type FakeControls } from "./mock";

export const PANEL_MARKER = "qm-dev-fake-panel";

const box: React.CSSProperties = {
  position: "fixed",
  left: 8,
  bottom: 8,
  zIndex: 2147483647,
  font: "12px/1.4 system-ui, sans-serif",
  color: "#e8ecf8",
  background: "rgba(12,16,28,.94)",
  border: "1px solid #2f7bff",
  borderRadius: 8,
  padding: 8,
  maxWidth: 300,
};
const row: React.CSSProperties = { display: "flex", flexWrap: "wrap", gap: 4, margin: "4px 0" };
const btn: React.CSSProperties = {
  font: "inherit",
  color: "inherit",
  background: "#1b2338",
  border: "1px solid #33405f",
  borderRadius: 4,
  padding: "2px 6px",
  cursor: "pointer",
};

function Panel({ controls }: { controls: FakeControls }) {
  const [open, setOpen] = useState(false);
  const [online, setOnline] = useState(true);
  const [code, setCode] = useState<ErrorCode>("network");
  const [replyFirst, setReplyFirst] = useState(false);
  if (!open) {
    return (
      <div style={box} data-testid={PANEL_MARKER}>
        <button type="button" style={btn} onClick={() => setOpen(true)}>
          Fake ▸
        </button>
      </div>
    );
  }
  return (
    <div style={box} data-testid={PANEL_MARKER} role="region" aria-label="Development fake">
      <div style={{ ...row, justifyContent: "space-between" }}>
        <strong>Development fake</strong>
        <button type="button" style={btn} onClick={() => setOpen(false)}>
          ✕
        </button>
      </div>
      <div style={row}>
        <button
          type="button"
          style={btn}
          onClick={() => {
            controls.setOnline(!online);
            setOnline(!online);
          }}
        >
          {online ? "Go offline" : "Go online"}
        </button>
        <button type="button" style={btn} onClick={() => controls.hangNext()}>
          Next command hangs
        </button>
      </div>
      <div style={row}>
        <select value={code} onChange={(e) => setCode(e.target.value as ErrorCode)} style={btn} aria-label="Error code">
          {ERROR_CODES.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
        <button type="button" style={btn} onClick={() => controls.failNext(code)}>
          Fail next command
        </button>
        <button type="button" style={btn} onClick={() => controls.failNextTask(code)}>
          Fail next install
        </button>
      </div>
      <div style={row}>
        Catalog:
        {[-1, 0, 24, 5000].map((n) => (
          <button key={n} type="button" style={btn} onClick={() => void controls.setCatalogSize(n)}>
            {n < 0 ? "none" : n}
          </button>
        ))}
      </div>
      <div style={row}>
        <button type="button" style={btn} onClick={() => controls.offerUpdate()}>
          Offer launcher update
        </button>
        <button
          type="button"
          style={btn}
          onClick={() => controls.setUpdater({ state: "error", error: "Impossible de vérifier les mises à jour pour le moment." })}
        >
          Update fails
        </button>
        <button
          type="button"
          style={btn}
          onClick={() => controls.setUpdater({ state: "downloading", version: "1.2.0", progress: null })}
        >
          Update, size unknown
        </button>
        <button type="button" style={btn} onClick={() => controls.stopGames()}>
          Stop games
        </button>
        <button type="button" style={btn} onClick={() => controls.setSpeed(10)}>
          Fast downloads
        </button>
      </div>
      <div style={row}>
        <label>
          <input
            type="checkbox"
            checked={replyFirst}
            onChange={(e) => {
              controls.setMoveReplyFirst(e.target.checked);
              setReplyFirst(e.target.checked);
            }}
          />{" "}
          Library move: reply before progress
        </label>
        <button type="button" style={btn} onClick={() => controls.setChosenFolder(null)}>
          Folder picker: cancel
        </button>
      </div>
    </div>
  );
}

/** Adds the panel in its own root, outside the page's tree. */
export async function mountMockPanel(doc: Document = document): Promise<void> {
  const { controls } = await getFakeBackend();
  const host = doc.createElement("div");
  host.id = PANEL_MARKER;
  doc.body.appendChild(host);
  createRoot(host).render(<Panel controls={controls} />);
}
