"use strict";
// The play page: the person picks a piece from their tray, turns it with R and F (or the
// buttons) and clicks the board; the server plays the agents' answers.
(() => {
  const data = Tessly.readData("play-data");
  const seat = data.seat;
  const svg = document.getElementById("board");
  const board = new Tessly.BoardView(svg, 26);
  const statusLine = document.getElementById("status");
  const errorLine = document.getElementById("error");
  const log = document.getElementById("log");
  const storeKey = "tessly-play-game";

  let state = null; // the server's view of this tab's game
  let selected = null; // the chosen piece kind, or null
  let shape = null; // its cells in the chosen orientation
  let placements = new Map(); // orientation key -> Map("row,col" of the top left -> action)
  let hover = null; // the board cell under the pointer, [row, col]
  let pending = false;
  let logged = 0; // the plies written to the log so far
  // While the agents are still answering (the state says "thinking"), the page asks again
  // every POLL_MS, for POLL_LIMIT_MS at most.
  const POLL_MS = 300, POLL_LIMIT_MS = 15 * 60 * 1000;

  const keyOf = (piece, cells) => `${piece}|${Tessly.shapeKey(cells)}`;
  // The distinct orientations of a piece in the order R and F reach them: its four quarter
  // turns, then the four of its mirror image.
  function orientationsOf(piece) {
    const seen = new Set(), all = [];
    let cells = Tessly.normalise(data.shapes[piece]);
    for (let mirrored = 0; mirrored < 2; mirrored++) {
      for (let turn = 0; turn < 4; turn++) {
        const key = Tessly.shapeKey(cells);
        if (!seen.has(key)) { seen.add(key); all.push(cells); }
        cells = Tessly.rotate(cells);
      }
      cells = Tessly.flip(cells);
    }
    return all;
  }
  const fits = (piece, cells) => placements.has(keyOf(piece, cells));
  // The first orientation from `cells` on (itself included unless `skip`) in which the
  // piece fits somewhere, or `cells` when none does.
  function nextFitting(piece, cells, skip) {
    const all = orientationsOf(piece);
    const start = all.findIndex((o) => Tessly.shapeKey(o) === Tessly.shapeKey(cells));
    for (let i = skip ? 1 : 0; i <= all.length; i++) {
      const candidate = all[(start + i) % all.length];
      if (fits(piece, candidate)) return candidate;
    }
    return cells;
  }
  const origin = (cells) => [Math.min(...cells.map((c) => c[0])), Math.min(...cells.map((c) => c[1]))];
  // The cell of a shape that sits under the pointer: the one nearest its middle.
  function anchor(cells) {
    const rows = Math.max(...cells.map((c) => c[0])), cols = Math.max(...cells.map((c) => c[1]));
    let best = cells[0], dist = Infinity;
    for (const [r, c] of cells) {
      const d = (r - rows / 2) ** 2 + (c - cols / 2) ** 2;
      if (d < dist - 1e-9) { best = [r, c]; dist = d; }
    }
    return best;
  }

  async function api(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    const reply = await response.json().catch(() => ({ error: `HTTP ${response.status}` }));
    if (!response.ok) throw Object.assign(new Error(reply.error || `HTTP ${response.status}`), { status: response.status });
    return reply;
  }

  // Seat panels: colour, agent, score, remaining pieces; the person's tray is buttons.
  const seatsBox = document.getElementById("seats");
  const panels = data.colours.map((_, s) => {
    const panel = Tessly.html("div", { class: "seat", "data-seat": s }, null, seatsBox);
    panel.style.setProperty("--c", Tessly.COLOURS[s]);
    panel.style.marginBottom = "8px";
    const title = Tessly.html("div", { class: "title" }, null, panel);
    const name = Tessly.html("span", {}, `seat ${s} · ${data.colours[s]} · ${s === seat ? "you" : data.agents[s]}`, title);
    const note = Tessly.html("span", { class: "note" }, "", name);
    const score = Tessly.html("span", { class: "score" }, "", title);
    const tray = Tessly.html("div", { class: "tray", id: s === seat ? "my-tray" : null }, null, panel);
    return { panel, note, score, tray };
  });

  function say(text) { statusLine.textContent = text; }
  function fail(error) { errorLine.textContent = error.message || String(error); }

  function show(next) {
    state = next;
    placements = new Map();
    for (const p of state.legal) {
      const key = keyOf(p.p, p.c);
      if (!placements.has(key)) placements.set(key, new Map());
      placements.get(key).set(origin(p.c).join(","), p.a);
    }
    if (selected !== null && !state.remaining[seat][selected]) { selected = null; shape = null; }
    board.update(state.owners, state.last);
    document.body.setAttribute("data-plies", state.plies);
    document.body.setAttribute("data-over", state.over);
    const playable = new Set(state.legal.map((p) => p.p));
    panels.forEach((p, s) => {
      p.score.textContent = `score ${state.scores[s]}`;
      p.note.textContent = state.done[s] ? " · out of moves" : "";
      p.panel.classList.toggle("to-move", !state.over && s === state.toMove);
      p.tray.replaceChildren();
      state.remaining[s].forEach((left, piece) => {
        if (!left) return;
        const attrs = { class: "piece", title: data.pieceNames[piece], "data-piece": piece };
        if (s !== seat) {
          Tessly.html("span", attrs, null, p.tray).appendChild(Tessly.shapePicture(data.shapes[piece], s, 7));
          return;
        }
        // Whether the piece fits anywhere, in any orientation, shows on its button.
        const fitsSomewhere = playable.has(piece);
        const title = `${data.pieceNames[piece]}: ${fitsSomewhere ? "fits" : "fits nowhere now"}`;
        const button = Tessly.html("button", { ...attrs, title, type: "button", "aria-pressed": piece === selected,
          "data-fits": fitsSomewhere }, null, p.tray);
        if (piece === selected) button.classList.add("selected");
        button.classList.add(fitsSomewhere ? "fits" : "no-fit");
        button.appendChild(Tessly.shapePicture(piece === selected ? shape : data.shapes[piece], s, 10));
        button.addEventListener("click", () => choose(piece));
      });
    });
    // The events are the last plies: each is logged once, however often the state is shown.
    const first = state.plies - state.events.length;
    state.events.forEach((event, i) => {
      if (first + i < logged) return;
      const who = event.seat === seat ? "You" : `${data.colours[event.seat]} (${data.agents[event.seat]})`;
      const text = event.cells ? `${who} placed ${data.pieceNames[event.piece]}` : `${who} passed: out of moves`;
      Tessly.html("div", {}, text, log);
    });
    logged = Math.max(logged, state.plies);
    log.scrollTop = log.scrollHeight;
    if (state.over) showEnd();
    else if (state.thinking) say("The agents are answering…");
    else if (state.toMove === seat) say(turnText());
    drawOverlay();
  }

  function showEnd() {
    const rows = document.getElementById("end-scores");
    rows.replaceChildren();
    const best = Math.max(...state.scores);
    state.scores.forEach((score, s) => {
      const row = Tessly.html("tr", {}, null, rows);
      Tessly.html("td", {}, s, row);
      Tessly.html("td", {}, data.colours[s], row);
      Tessly.html("td", {}, s === seat ? "you" : data.agents[s], row);
      Tessly.html("td", { class: "num" }, score, row);
    });
    const won = state.scores[seat] === best;
    document.getElementById("end-title").textContent = won ? "Match over: you win!" : "Match over";
    const link = document.getElementById("download");
    link.href = `/api/games/${state.id}/record`;
    link.setAttribute("download", `tessly-match-${state.id.slice(0, 8)}.json`);
    document.getElementById("end").classList.remove("hidden");
    say(`Match over after ${state.plies} plies. Your score: ${state.scores[seat]}`);
  }

  function turnText() {
    if (selected === null) return "Your turn: pick a piece from your tray";
    const name = data.pieceNames[selected];
    if (!state.legal.some((p) => p.p === selected)) return `Your turn: ${name} fits nowhere now; pick another piece`;
    if (!fits(selected, shape)) return `Your turn: ${name} fits nowhere turned this way; N turns it to one that fits`;
    return `Your turn: place ${name} on a marked cell`;
  }

  // A chosen piece starts in an orientation that fits, where it has one.
  function choose(piece) {
    if (!state || state.over) return;
    selected = piece;
    shape = nextFitting(piece, Tessly.normalise(data.shapes[piece]), false);
    show(state);
  }

  function transform(turn) {
    if (selected === null) return;
    shape = turn(shape);
    show(state);
  }

  const toNextFitting = () => transform((cells) => nextFitting(selected, cells, true));

  const currentKey = () => (selected === null ? null : keyOf(selected, shape));

  // The action of placing the current shape with its anchor on cell (r, c), or undefined.
  function actionAt(r, c) {
    const spots = placements.get(currentKey());
    const [ar, ac] = anchor(shape);
    return spots && spots.get(`${r - ar},${c - ac}`);
  }

  function drawOverlay() {
    const overlay = board.overlay;
    overlay.replaceChildren();
    const px = board.px;
    svg.classList.remove("can-place");
    if (selected === null || !state || state.over || state.thinking || state.toMove !== seat) return;
    const [ar, ac] = anchor(shape);
    // A marker on every cell where a click places the piece in this orientation: a square
    // in the seat's colour in a dark frame, larger than the last move's round marks.
    const side = Math.round(px * 0.6), inset = (px - side) / 2;
    for (const spot of (placements.get(currentKey()) || new Map()).keys()) {
      const [r, c] = spot.split(",").map(Number);
      Tessly.el("rect", { class: "hint", x: (c + ac) * px + inset, y: (r + ar) * px + inset, width: side, height: side,
        rx: 3, fill: Tessly.COLOURS[seat], "data-row": r + ar, "data-col": c + ac }, overlay);
    }
    if (hover === null) return;
    const action = actionAt(hover[0], hover[1]);
    const group = Tessly.el("g", { class: `preview ${action === undefined ? "illegal" : "legal"}` }, overlay);
    for (const [r, c] of shape) {
      const rr = hover[0] - ar + r, cc = hover[1] - ac + c;
      if (rr < 0 || cc < 0 || rr >= Tessly.N || cc >= Tessly.N) continue;
      Tessly.el("rect", { x: cc * px, y: rr * px, width: px, height: px, fill: Tessly.COLOURS[seat] }, group);
    }
    svg.classList.toggle("can-place", action !== undefined);
  }

  // Shows `next`, then, while its agents are still answering, asks for the game again until
  // they have (or another game is shown).
  async function settle(next) {
    show(next);
    const deadline = Date.now() + POLL_LIMIT_MS;
    while (state && state.id === next.id && state.thinking) {
      if (Date.now() > deadline) throw new Error("The agents are taking very long: reload the page to look again");
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      const again = await api("GET", `/api/games/${next.id}`);
      if (!state || state.id !== next.id) return;
      show(again);
    }
  }

  async function place(r, c) {
    if (pending || !state || state.over || state.thinking || state.toMove !== seat || selected === null) return;
    const action = actionAt(r, c);
    if (action === undefined) return; // illegal here: not clickable
    pending = true;
    errorLine.textContent = "";
    say("The agents are answering…");
    try {
      selected = null;
      shape = null;
      await settle(await api("POST", `/api/games/${state.id}/moves`, { action, ply: state.plies }));
    } catch (error) {
      fail(error);
      try { await settle(await api("GET", `/api/games/${state.id}`)); } catch (again) { fail(again); }
    } finally {
      pending = false;
    }
  }

  board.cells.forEach((rect) => {
    const r = Number(rect.getAttribute("data-row")), c = Number(rect.getAttribute("data-col"));
    rect.addEventListener("mouseenter", () => { hover = [r, c]; drawOverlay(); });
    rect.addEventListener("click", () => place(r, c));
  });
  svg.addEventListener("mouseleave", () => { hover = null; drawOverlay(); });
  document.getElementById("rotate").addEventListener("click", () => transform(Tessly.rotate));
  document.getElementById("flip").addEventListener("click", () => transform(Tessly.flip));
  document.getElementById("next-fit").addEventListener("click", toNextFitting);
  document.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "r" || event.key === "R") transform(Tessly.rotate);
    else if (event.key === "f" || event.key === "F") transform(Tessly.flip);
    else if (event.key === "n" || event.key === "N") toNextFitting();
    else if (event.key === "Escape") { selected = null; shape = null; if (state) show(state); }
  });

  async function start(fresh) {
    errorLine.textContent = "";
    log.replaceChildren();
    logged = 0;
    document.getElementById("end").classList.add("hidden");
    selected = null;
    shape = null;
    try {
      const known = fresh ? null : sessionStorage.getItem(storeKey);
      let next = null;
      if (known) next = await api("GET", `/api/games/${encodeURIComponent(known)}`).catch(() => null);
      if (next === null) next = await api("POST", "/api/games");
      sessionStorage.setItem(storeKey, next.id);
      await settle(next);
    } catch (error) {
      fail(error);
    }
  }
  document.getElementById("new-game").addEventListener("click", () => start(true));

  // For scripted players (the browser tests): what a person sees, in a form to compare.
  window.tesslyPlay = {
    state: () => state,
    currentKey,
    // The keys of the orientations of `piece` that fit somewhere now.
    fittingKeys: (piece) => orientationsOf(piece).filter((o) => fits(piece, o)).map((o) => keyOf(piece, o)),
    keyOf: (action) => { const p = state.legal.find((x) => x.a === action); return keyOf(p.p, p.c); },
    // The cell to click to play `action` once the matching orientation is chosen.
    cellFor: (action) => {
      const p = state.legal.find((x) => x.a === action);
      const [or, oc] = origin(p.c), [ar, ac] = anchor(Tessly.normalise(p.c));
      return [or + ar, oc + ac];
    },
  };
  start(false);
})();
