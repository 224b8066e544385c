/*
 * Holds the browser side of the program as string constants and builds the stage page from a
 * template. The ink page and the stage both load the shared script by the relative address ink.js,
 * before their inline scripts call its functions. In the browser, one loop polls the ink and
 * repaints the canvas from the whole document, and on the stage a second loop polls the state for
 * new pictures. When drawing is on, the stage also posts the person's strokes back. The relative
 * addresses make the pages depend on the path they are served under.
 */
#include "Pages.h"

#include <string>

namespace tablet::pages {

// followInk starts at version -1, below the 1 that Ink starts with. It schedules the next poll 50
// ms after the last has ended, so requests never overlap, and a failed one is simply tried again.
// drawInk clears the canvas and repaints everything; a stroke in extra replaces the one with the
// same id in the ink and is painted on top. A stroke of one point has no line to draw, so it
// becomes a filled circle: width 6 gives radius 3.
const char* const script = R"JS('use strict';
const INK_WIDTH = 1280, INK_HEIGHT = 720;

function drawStroke(ctx, stroke) {
  const p = stroke.points;
  if (!p.length) return;
  ctx.strokeStyle = stroke.color;
  ctx.fillStyle = stroke.color;
  ctx.lineWidth = stroke.width;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.beginPath();
  if (p.length === 1) {
    ctx.arc(p[0][0], p[0][1], stroke.width / 2, 0, 2 * Math.PI);
    ctx.fill();
    return;
  }
  ctx.moveTo(p[0][0], p[0][1]);
  for (let i = 1; i < p.length; i++) ctx.lineTo(p[i][0], p[i][1]);
  ctx.stroke();
}

function drawInk(ctx, ink, extra) {
  ctx.clearRect(0, 0, INK_WIDTH, INK_HEIGHT);
  for (const r of ink.rects || []) {
    ctx.fillStyle = r.color;
    ctx.fillRect(r.x, r.y, r.w, r.h);
  }
  const skip = new Set((extra || []).map(s => s.id));
  for (const s of ink.strokes || []) if (!skip.has(s.id)) drawStroke(ctx, s);
  for (const s of extra || []) drawStroke(ctx, s);
}

// Polls the ink (an unchanged one answers 204) and calls back on every new version.
function followInk(onInk) {
  let version = -1;
  async function poll() {
    try {
      const response = await fetch('ink?after=' + version, {cache: 'no-store'});
      if (response.status === 200) {
        const ink = await response.json();
        version = ink.version;
        onInk(ink);
      }
    } catch (e) {}
    setTimeout(poll, 50);
  }
  poll();
}
)JS";

// The canvas has the same size in its attributes, which set its drawing resolution, as in its
// style, so one unit of ink is one CSS pixel.
const char* const ink = R"HTML(<!doctype html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=1280, height=720, initial-scale=1">
<title>Quillory ink</title>
<style>
html, body { margin: 0; padding: 0; width: 1280px; height: 720px; overflow: hidden; background: transparent; }
canvas { display: block; width: 1280px; height: 720px; }
</style></head>
<body><canvas id="ink" width="1280" height="720"></canvas>
<script src="ink.js"></script>
<script>
const ctx = document.getElementById('ink').getContext('2d');
followInk(ink => drawInk(ctx, ink));
</script></body></html>
)HTML";

namespace {

// fit() scales the stage to the window and centres it: 1920 x 1200 gives min(1.5, 1.67) = 1.5,
// left 0 and top (1200 - 1080) / 2 = 60. point() undoes this, so clientX 960 becomes 960 * 1280 /
// 1920 = 640. While drawing, a timer posts the stroke so far, with all its points and one id, at
// most every 50 ms. finish() sends the whole stroke and adds it to serverInk at once, so it stays
// visible until a poll brings it.
const char* const stageTemplate = R"HTML(<!doctype html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, user-scalable=no">
<title>{{TITLE}}</title>
<style>
html, body { margin: 0; height: 100%; overflow: hidden; background: #202124; color: #e8eaed; font: 14px sans-serif; }
#bar { position: absolute; left: 8px; top: 8px; z-index: 2; display: flex; gap: 8px; align-items: center; }
#stage { position: absolute; width: 1280px; height: 720px; transform-origin: 0 0; background: #fff; }
#stage img, #stage canvas { position: absolute; left: 0; top: 0; width: 1280px; height: 720px; }
#stage img { object-fit: contain; }
canvas { touch-action: none; }
button, input { font: inherit; }
</style></head>
<body>
<div id="bar"><span id="status">waiting for pictures</span>
<span class="tools"><input id="colour" type="color" value="#e8453c"> <input id="width" type="range" min="2" max="30" value="6">
<button id="clear">Clear</button></span></div>
<div id="stage"><img id="picture" alt=""><canvas id="ink" width="1280" height="720"></canvas></div>
<script src="ink.js"></script>
<script>
const DRAWING = {{DRAWING}};
const stage = document.getElementById('stage');
const canvas = document.getElementById('ink');
const ctx = canvas.getContext('2d');
const picture = document.getElementById('picture');
const status = document.getElementById('status');
if (!DRAWING) document.querySelector('.tools').style.display = 'none';

function fit() {
  const scale = Math.min(innerWidth / INK_WIDTH, innerHeight / INK_HEIGHT);
  stage.style.left = (innerWidth - INK_WIDTH * scale) / 2 + 'px';
  stage.style.top = (innerHeight - INK_HEIGHT * scale) / 2 + 'px';
  stage.style.transform = 'scale(' + scale + ')';
}
addEventListener('resize', fit);
fit();

let serverInk = {rects: [], strokes: []};
let current = null;
function redraw() { drawInk(ctx, serverInk, current ? [current] : []); }
followInk(ink => { serverInk = ink; redraw(); });

let pictureVersion = 0;
async function pollState() {
  try {
    const state = await (await fetch('state', {cache: 'no-store'})).json();
    if (state.picture !== pictureVersion) {
      pictureVersion = state.picture;
      picture.src = 'picture.jpg?v=' + pictureVersion;
    }
    status.textContent = state.pictures + ' pictures' + (state.name ? ' \u2013 ' + state.name : '');
  } catch (e) {}
  setTimeout(pollState, 100);
}
pollState();

if (DRAWING) {
  let timer = null;
  const send = stroke => fetch('ink/stroke', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                             body: JSON.stringify(stroke)});
  const point = e => {
    const r = canvas.getBoundingClientRect();
    return [(e.clientX - r.left) * INK_WIDTH / r.width, (e.clientY - r.top) * INK_HEIGHT / r.height];
  };
  const schedule = () => {
    if (timer) return;
    timer = setTimeout(() => { timer = null; if (current) send(current); }, 50);
  };
  canvas.addEventListener('pointerdown', e => {
    canvas.setPointerCapture(e.pointerId);
    current = {id: Date.now().toString(36) + Math.random().toString(36).slice(2),
               color: document.getElementById('colour').value,
               width: +document.getElementById('width').value, points: [point(e)]};
    redraw();
    schedule();
  });
  canvas.addEventListener('pointermove', e => {
    if (!current) return;
    for (const c of (e.getCoalescedEvents ? e.getCoalescedEvents() : [e])) current.points.push(point(c));
    redraw();
    schedule();
  });
  const finish = () => {
    if (!current) return;
    const stroke = current;
    send(stroke).then(() => { if (current === stroke) current = null; });
    serverInk.strokes = (serverInk.strokes || []).filter(s => s.id !== stroke.id).concat([stroke]);
    current = null;
    redraw();
  };
  canvas.addEventListener('pointerup', finish);
  canvas.addEventListener('pointercancel', finish);
  document.getElementById('clear').addEventListener('click', () => fetch('ink/clear', {method: 'POST'}));
}
</script></body></html>
)HTML";

// Replaces every occurrence in place. The text searched for must not be empty, since an empty one
// is found at every position.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::string stage(bool drawing) {
    // Works on a copy, so the template keeps its placeholders for the next call.
    std::string page = stageTemplate;
    // The compiler encodes this dash, and the result has to be UTF-8 to match the page's charset.
    // The same escape inside the raw template stays as typed and is read by JavaScript.
    replaceAll(page, "{{TITLE}}", drawing ? "Quillory tablet \u2013 draw" : "Quillory tablet \u2013 viewer");
    // Becomes a bare JavaScript literal in the page's script; in quotes, "false" would count as
    // true.
    replaceAll(page, "{{DRAWING}}", drawing ? "true" : "false");
    return page;
}

}  // namespace tablet::pages
