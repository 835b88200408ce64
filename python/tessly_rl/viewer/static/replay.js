"use strict";
// The replay viewer: the recorded match at any ply, with a slider, step and play buttons
// and arrow keys.
(() => {
  const data = Tessly.readData("replay-data");
  const plies = data.plies;
  const board = new Tessly.BoardView(document.getElementById("board"), 25);

  // The board, the remaining pieces, the scores and the done flags after every ply.
  const frames = [{ owners: data.start.owners, remaining: data.start.remaining, scores: data.start.scores, done: data.start.done }];
  for (const ply of plies) {
    const prev = frames[frames.length - 1];
    const owners = prev.owners.slice();
    const remaining = prev.remaining.map((r) => r.slice());
    if (ply.cells) {
      for (const [r, c] of ply.cells) owners[r * Tessly.N + c] = ply.seat;
      remaining[ply.seat][ply.piece] = false;
    }
    frames.push({ owners, remaining, scores: ply.scores, done: ply.done });
  }

  const seatsBox = document.getElementById("seats");
  const panels = data.colours.map((_, seat) => {
    const panel = Tessly.html("div", { class: "seat", "data-seat": seat }, null, seatsBox);
    panel.style.setProperty("--c", Tessly.COLOURS[seat]);
    const title = Tessly.html("div", { class: "title" }, null, panel);
    const name = Tessly.html("span", {}, null, title);
    Tessly.html("span", {}, `seat ${seat} · ${data.colours[seat]}`, name);
    if (data.agents[seat]) Tessly.html("span", { class: "note" }, ` · ${data.agents[seat]}`, name);
    const note = Tessly.html("span", { class: "note" }, "", name);
    const score = Tessly.html("span", { class: "score" }, "", title);
    const tray = Tessly.html("div", { class: "tray" }, null, panel);
    return { panel, note, score, tray };
  });

  const slider = document.getElementById("slider");
  slider.max = plies.length;
  const label = document.getElementById("ply-label");
  const status = document.getElementById("status");
  const playButton = document.getElementById("play");
  let current = 0;
  let timer = null;

  function describe(n) {
    if (n === 0) return "the start";
    const ply = plies[n - 1];
    const who = `${data.colours[ply.seat]} (seat ${ply.seat})`;
    return ply.cells ? `${who} placed ${data.pieceNames[ply.piece]}` : `${who} passed, out of moves`;
  }

  function show(n) {
    current = Math.max(0, Math.min(plies.length, n));
    const frame = frames[current];
    const last = current > 0 ? plies[current - 1] : null;
    board.update(frame.owners, last && last.cells);
    slider.value = current;
    label.textContent = `ply ${current} of ${plies.length}`;
    const end = current === plies.length && data.over ? " · match over" : "";
    status.textContent = `Ply ${current}: ${describe(current)}${end}`;
    document.body.setAttribute("data-ply", current);
    const mover = current < plies.length ? plies[current].seat : -1;
    panels.forEach((p, seat) => {
      p.score.textContent = `score ${frame.scores[seat]}`;
      p.note.textContent = frame.done[seat] ? " · out of moves" : "";
      p.panel.classList.toggle("to-move", seat === mover);
      p.tray.replaceChildren();
      frame.remaining[seat].forEach((left, piece) => {
        if (!left) return;
        const item = Tessly.html("span", { class: "piece", title: data.pieceNames[piece], "data-piece": piece }, null, p.tray);
        item.appendChild(Tessly.shapePicture(data.shapes[piece], seat, 7));
      });
    });
  }

  function pause() {
    if (timer !== null) clearInterval(timer);
    timer = null;
    playButton.textContent = "Play";
  }
  function play() {
    if (current >= plies.length) show(0);
    playButton.textContent = "Pause";
    timer = setInterval(() => {
      show(current + 1);
      if (current >= plies.length) pause();
    }, 450);
  }
  const toggle = () => (timer === null ? play() : pause());

  slider.addEventListener("input", () => { pause(); show(Number(slider.value)); });
  document.getElementById("first").addEventListener("click", () => { pause(); show(0); });
  document.getElementById("prev").addEventListener("click", () => { pause(); show(current - 1); });
  document.getElementById("next").addEventListener("click", () => { pause(); show(current + 1); });
  document.getElementById("last").addEventListener("click", () => { pause(); show(plies.length); });
  playButton.addEventListener("click", toggle);
  document.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.target === slider && event.key !== " ") return; // the slider steps on its own
    const keys = { ArrowLeft: () => show(current - 1), ArrowRight: () => show(current + 1),
      Home: () => show(0), End: () => show(plies.length) };
    if (event.key in keys) { pause(); keys[event.key](); event.preventDefault(); }
    else if (event.key === " ") { toggle(); event.preventDefault(); }
  });
  show(plies.length);
})();
