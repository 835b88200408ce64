"use strict";
// Board pictures shared by the replay viewer and the play page: the board as SVG with
// every piece outlined, each seat's tray of remaining pieces, and shape transforms.
const Tessly = (() => {
  // The board's size and colours come from the page's one data block, which the package
  // fills from the engine's tables, so the pages draw as the image pictures do.
  const facts = JSON.parse(document.querySelector('script[type="application/json"]').textContent);
  const N = facts.boardSize;
  const COLOURS = facts.palette.seats;
  const INNER = facts.palette.inner; // grid lines within a piece: the seat's colour, darker
  const EMPTY = facts.palette.empty;
  const OUTLINE = facts.palette.outline;
  for (const name of ["grid", "outline"]) document.documentElement.style.setProperty(`--${name}`, facts.palette[name]);
  const NS = "http://www.w3.org/2000/svg";

  function el(tag, attrs, parent) {
    const node = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    if (parent) parent.appendChild(node);
    return node;
  }

  function html(tag, attrs, text, parent) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) if (v !== null && v !== undefined) node.setAttribute(k, v);
    if (text !== undefined && text !== null) node.textContent = text;
    if (parent) parent.appendChild(node);
    return node;
  }

  // Shapes are lists of [row, column]; normalise moves them to the top left corner and
  // sorts them, so that equal shapes have equal keys.
  function normalise(cells) {
    const r0 = Math.min(...cells.map((c) => c[0]));
    const c0 = Math.min(...cells.map((c) => c[1]));
    return cells.map(([r, c]) => [r - r0, c - c0]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  }
  const rotate = (cells) => normalise(cells.map(([r, c]) => [c, -r])); // a quarter turn clockwise
  const flip = (cells) => normalise(cells.map(([r, c]) => [r, -c])); // mirrored left to right
  const shapeKey = (cells) => normalise(cells).map((c) => c.join(",")).join(";");

  // The SVG board: 400 cell squares carrying data-row, data-col and data-owner (-1 empty),
  // the grid lines, the piece outlines and the marks of the last placement.
  class BoardView {
    constructor(svg, px) {
      this.svg = svg;
      this.px = px;
      const side = N * px;
      svg.setAttribute("viewBox", `-2 -2 ${side + 4} ${side + 4}`);
      svg.setAttribute("width", side + 4);
      svg.setAttribute("height", side + 4);
      const cells = el("g", {}, svg);
      this.cells = [];
      for (let r = 0; r < N; r++) {
        for (let c = 0; c < N; c++) {
          this.cells.push(el("rect", { class: "cell", x: c * px, y: r * px, width: px, height: px,
            fill: EMPTY, "data-row": r, "data-col": c, "data-owner": -1 }, cells));
        }
      }
      for (const [r, c] of [[0, 0], [0, N - 1], [N - 1, N - 1], [N - 1, 0]]) {
        el("rect", { class: "corner-mark", x: c * px + 3, y: r * px + 3, width: px - 6, height: px - 6 }, svg);
      }
      this.grid = el("path", { class: "grid" }, svg);
      this.inner = COLOURS.map((_, s) => el("path", { class: "inner", stroke: INNER[s] }, svg));
      this.outline = el("path", { class: "outline" }, svg);
      this.marks = el("g", {}, svg);
      this.overlay = el("g", {}, svg);
      this.owners = new Array(N * N).fill(-1);
    }

    cellAt(r, c) { return this.cells[r * N + c]; }

    // owners: 400 seat numbers (-1 = empty), row by row; last: the cells to mark.
    update(owners, last) {
      this.owners = owners.slice();
      owners.forEach((o, i) => {
        const rect = this.cells[i];
        rect.setAttribute("fill", o >= 0 ? COLOURS[o] : EMPTY);
        rect.setAttribute("data-owner", o);
      });
      const at = (r, c) => (r < 0 || c < 0 || r >= N || c >= N ? -2 : owners[r * N + c]);
      const px = this.px;
      const grid = [], outline = [], inner = COLOURS.map(() => []);
      // Edge between (r - 1, c) and (r, c), drawn along y = r * px; and the one between
      // (r, c - 1) and (r, c), along x = c * px.
      for (let i = 0; i <= N; i++) {
        for (let e = 0; e < N; e++) {
          for (const [a, b, seg] of [
            [at(i - 1, e), at(i, e), `M${e * px},${i * px}h${px}`],
            [at(e, i - 1), at(e, i), `M${i * px},${e * px}v${px}`],
          ]) {
            if (a === b && a >= 0) inner[a].push(seg);
            else if (a >= 0 || b >= 0) outline.push(seg);
            else grid.push(seg);
          }
        }
      }
      this.grid.setAttribute("d", grid.join(""));
      inner.forEach((segs, s) => this.inner[s].setAttribute("d", segs.join("")));
      this.outline.setAttribute("d", outline.join(""));
      this.marks.replaceChildren();
      for (const [r, c] of last || []) {
        el("circle", { class: "last", cx: (c + 0.5) * px, cy: (r + 0.5) * px, r: px * 0.16 }, this.marks);
      }
    }
  }

  // A small SVG picture of a shape in a seat's colour, for the trays.
  function shapePicture(shape, seat, px) {
    const rows = 1 + Math.max(...shape.map((c) => c[0]));
    const cols = 1 + Math.max(...shape.map((c) => c[1]));
    const svg = el("svg", { width: cols * px + 2, height: rows * px + 2, viewBox: `-1 -1 ${cols * px + 2} ${rows * px + 2}` });
    for (const [r, c] of shape) {
      el("rect", { x: c * px, y: r * px, width: px, height: px, fill: COLOURS[seat], stroke: OUTLINE, "stroke-width": 1 }, svg);
    }
    return svg;
  }

  function readData(id) {
    return JSON.parse(document.getElementById(id).textContent);
  }

  return { N, COLOURS, el, html, normalise, rotate, flip, shapeKey, BoardView, shapePicture, readData };
})();
