/*
 * Holds the web pages and their assets as raw string literals, and fills in the one page that
 * comes in two forms. Both pages load the shared script as ink.js before their inline script,
 * which calls its global functions at once. Text from the live socket goes through the follower,
 * which updates a local copy of the ink and has the whole canvas redrawn from it. A drawing page
 * also sends its strokes over that socket and shows them without waiting for an answer.
 */
#include "Pages.h"

#include <string>

namespace tablet::pages {

// A stroke with varying widths is drawn segment by segment, each as wide as the mean of its ends:
// widths 4 and 8 give a line of 6. A lone point becomes a filled circle. Strokes are matched by
// id: a message with a known id replaces that stroke in place, so a growing stroke can be sent
// repeatedly without piling up, and a stroke in extra hides the stored one and is drawn last. Text
// that is not JSON is dropped, as is text sent while the socket is not open.
const char* const script = R"JS('use strict';
const INK_WIDTH = 1280, INK_HEIGHT = 720;

// A point's third number, when there, is the width from that point on (a pen's pressure).
function drawStroke(ctx, stroke) {
  const p = stroke.points;
  if (!p.length) return;
  ctx.strokeStyle = stroke.color;
  ctx.fillStyle = stroke.color;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  const widthAt = i => (p[i].length > 2 ? p[i][2] : stroke.width);
  if (p.length === 1) {
    ctx.beginPath();
    ctx.arc(p[0][0], p[0][1], widthAt(0) / 2, 0, 2 * Math.PI);
    ctx.fill();
    return;
  }
  const even = p.every(q => q.length < 3);
  if (even) {
    ctx.lineWidth = stroke.width;
    ctx.beginPath();
    ctx.moveTo(p[0][0], p[0][1]);
    for (let i = 1; i < p.length; i++) ctx.lineTo(p[i][0], p[i][1]);
    ctx.stroke();
    return;
  }
  for (let i = 1; i < p.length; i++) {
    ctx.lineWidth = (widthAt(i - 1) + widthAt(i)) / 2;
    ctx.beginPath();
    ctx.moveTo(p[i - 1][0], p[i - 1][1]);
    ctx.lineTo(p[i][0], p[i][1]);
    ctx.stroke();
  }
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

// The page's live socket: whatever the stand-in pushes goes to onMessage (text as a string,
// pictures as a Blob); reopened a moment after it closes.
function openLive(query, onMessage, onOpen) {
  let socket = null;
  function connect() {
    const url = new URL('live' + query, location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    socket = new WebSocket(url.href);
    socket.binaryType = 'blob';
    socket.onmessage = e => onMessage(e.data);
    socket.onopen = () => { if (onOpen) onOpen(); };
    socket.onclose = () => setTimeout(connect, 500);
  }
  connect();
  return {send(text) { if (socket && socket.readyState === WebSocket.OPEN) socket.send(text); }};
}

// Keeps the ink from the live socket's text messages and calls back on each change; other
// messages go to onOther.
function inkFollower(onInk, onOther) {
  let ink = {version: 0, rects: [], strokes: []};
  return text => {
    let m;
    try { m = JSON.parse(text); } catch (e) { return; }
    if (m.type === 'ink') {
      ink = m;
    } else if (m.type === 'strokes') {
      for (const s of m.strokes) {
        const at = ink.strokes.findIndex(k => k.id === s.id);
        if (at >= 0) ink.strokes[at] = s; else ink.strokes.push(s);
      }
      ink.version = m.version;
    } else {
      if (onOther) onOther(m);
      return;
    }
    onInk(ink);
  };
}
)JS";

// The follower is handed straight to the socket as its message handler; a Blob that reached it
// would fail to parse as JSON and be ignored. Each redraw clears the canvas to transparent, so
// whatever lies behind the page shows wherever there is no ink. The canvas's attributes set its
// pixels and the style its size on the page; keep them equal, so that one unit of ink is one CSS
// pixel.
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
openLive('?pictures=0', inkFollower(ink => drawInk(ctx, ink)));
</script></body></html>
)HTML";

// The start address, scope and icon are relative, so they resolve against the manifest's own
// address and hold for any host, port or path. The draw page and the icon must therefore be served
// beside the manifest. The two colours repeat the stage page's background and theme colour; change
// them together.
const char* const manifest = R"JSON({
  "name": "Quillory tablet",
  "short_name": "Quillory",
  "start_url": "draw",
  "scope": "./",
  "display": "fullscreen",
  "orientation": "landscape",
  "background_color": "#202124",
  "theme_color": "#202124",
  "icons": [{"src": "icon.svg", "sizes": "any", "type": "image/svg+xml"}]
}
)JSON";

// A view box without a fixed size lets the icon scale freely, which the manifest's sizes entry
// relies on. The stage page also links it as its tab icon.
const char* const icon = R"SVG(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 96 96">
<rect width="96" height="96" rx="20" fill="#202124"/>
<path d="M22 70 C 36 30, 52 78, 74 26" fill="none" stroke="#e8453c" stroke-width="9" stroke-linecap="round"/>
</svg>
)SVG";

namespace {

// The picture canvas lies under the ink canvas, so a new picture does not erase ink. The fit takes
// the smaller ratio: a 1920 x 1200 screen gives min(1.5, 1.67) = 1.5, a page of 1920 x 1080 and 60
// pixels free above and below. Pointer positions are scaled back the same way: 960 pixels into
// that page is ink position 640. One picture is decoded at a time, and a failed decode still
// clears the flag so that the next can start.
const char* const stageTemplate = R"HTML(<!doctype html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no, viewport-fit=cover">
<meta name="mobile-web-app-capable" content="yes">
<meta name="apple-mobile-web-app-capable" content="yes">
<meta name="theme-color" content="#202124">
<link rel="manifest" href="manifest.webmanifest">
<link rel="icon" href="icon.svg">
<title>{{TITLE}}</title>
<style>
html, body { margin: 0; height: 100%; overflow: hidden; background: #202124; color: #e8eaed; font: 14px sans-serif;
             touch-action: none; overscroll-behavior: none; user-select: none; -webkit-user-select: none;
             -webkit-touch-callout: none; }
#bar { position: absolute; left: 8px; top: 8px; z-index: 2; display: flex; gap: 6px; align-items: center;
       flex-wrap: wrap; padding: 4px 6px; border-radius: 8px; background: rgba(32, 33, 36, 0.8); }
#stage { position: absolute; width: 1280px; height: 720px; transform-origin: 0 0; background: #000; }
#stage canvas { position: absolute; left: 0; top: 0; width: 1280px; height: 720px; }
canvas { touch-action: none; }
button { font: inherit; color: inherit; background: #3c4043; border: 2px solid transparent; border-radius: 6px;
         min-width: 32px; height: 32px; padding: 0 8px; }
button.on { border-color: #e8eaed; }
button.colour { width: 32px; padding: 0; }
</style></head>
<body>
<div id="bar"><span id="status">waiting for pictures</span>
<span class="tools" id="tools"></span></div>
<div id="stage"><canvas id="picture" width="1280" height="720"></canvas><canvas id="ink" width="1280" height="720"></canvas></div>
<script src="ink.js"></script>
<script>
const DRAWING = {{DRAWING}};
const stage = document.getElementById('stage');
const canvas = document.getElementById('ink');
const ctx = canvas.getContext('2d');
const pictureCtx = document.getElementById('picture').getContext('2d');
const status = document.getElementById('status');
// What tests and benchmarks read: pictures painted, and when the last one was (ms since the epoch).
const drawPage = window.drawPage = {painted: 0, paintedAt: 0, received: 0};

// The 1280 x 720 page as large as the screen allows, undistorted, in the middle.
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

// Pictures: the newest one waiting replaces any older one, so a page that is behind skips ahead.
let waiting = null, decoding = false;
function paint(bitmap) {
  const scale = Math.min(INK_WIDTH / bitmap.width, INK_HEIGHT / bitmap.height);
  const w = bitmap.width * scale, h = bitmap.height * scale;
  pictureCtx.fillStyle = '#000';
  pictureCtx.fillRect(0, 0, INK_WIDTH, INK_HEIGHT);
  pictureCtx.drawImage(bitmap, (INK_WIDTH - w) / 2, (INK_HEIGHT - h) / 2, w, h);
  const n = ++drawPage.received;
  requestAnimationFrame(() => { drawPage.paintedAt = performance.timeOrigin + performance.now(); drawPage.painted = n; });
}
function showPicture(blob) {
  if (decoding) { waiting = blob; return; }
  decoding = true;
  createImageBitmap(blob).then(bitmap => { paint(bitmap); bitmap.close(); }, () => {}).then(() => {
    decoding = false;
    if (waiting) { const next = waiting; waiting = null; showPicture(next); }
  });
}

const follow = inkFollower(ink => { serverInk = ink; redraw(); }, m => {
  if (m.type === 'state') status.textContent = m.pictures + ' pictures' + (m.name ? ' \u2013 ' + m.name : '');
});
const live = openLive('', data => { if (typeof data === 'string') follow(data); else showPicture(data); });

if (DRAWING) {
  const COLOURS = ['#e8453c', '#1e88e5', '#43a047', '#fdd835', '#212121', '#ffffff'];
  const WIDTHS = [3, 6, 12, 24];
  const MAX_POINTS = 1000;  // a longer line goes on as a new stroke, so no message grows large
  const tools = {colour: COLOURS[0], width: WIDTHS[1], penOnly: false};
  const bar = document.getElementById('tools');
  const button = (label, title, onClick) => {
    const b = document.createElement('button');
    b.textContent = label;
    b.title = title;
    b.setAttribute('aria-label', title);
    b.addEventListener('click', onClick);
    bar.appendChild(b);
    return b;
  };
  const choose = (group, chosen) => { for (const b of group) b.classList.toggle('on', b === chosen); };
  const colourButtons = COLOURS.map(c => {
    const b = button('', 'Colour ' + c, () => { tools.colour = c; choose(colourButtons, b); });
    b.className = 'colour';
    b.style.background = c;
    return b;
  });
  const widthButtons = WIDTHS.map(w => {
    const b = button(String(w), 'Width ' + w, () => { tools.width = w; choose(widthButtons, b); });
    return b;
  });
  choose(colourButtons, colourButtons[0]);
  choose(widthButtons, widthButtons[1]);
  const penOnly = button('Pen only', 'Pen only: fingers and palms do not draw', () => {
    tools.penOnly = !tools.penOnly;
    penOnly.classList.toggle('on', tools.penOnly);
  });
  // This page's lines, newest last, for undo: each the ids of the strokes it took.
  const mine = [];
  let line = [];
  button('Undo', 'Undo', () => {
    const ids = mine.pop();
    if (!ids) return;
    for (const id of ids) live.send(JSON.stringify({type: 'remove', id}));
    serverInk.strokes = serverInk.strokes.filter(s => !ids.includes(s.id));
    redraw();
  });
  button('Clear', 'Clear', () => { live.send(JSON.stringify({type: 'clear'})); mine.length = 0; });
  button('Full screen', 'Full screen', () => {
    const root = document.documentElement;
    (root.requestFullscreen || root.webkitRequestFullscreen || (() => {})).call(root);
  });

  const round = (v, digits) => Math.round(v * digits) / digits;
  const point = e => {
    const r = canvas.getBoundingClientRect();
    return [(e.clientX - r.left) * INK_WIDTH / r.width, (e.clientY - r.top) * INK_HEIGHT / r.height];
  };
  // A pen's line follows its pressure and widens as it tilts; a finger or a mouse draws evenly.
  const widthAt = e => {
    if (e.pointerType !== 'pen') return tools.width;
    const tilt = Math.min(90, Math.hypot(e.tiltX || 0, e.tiltY || 0));
    return Math.min(200, tools.width * (0.25 + 1.5 * e.pressure) * (1 + tilt / 180));
  };
  const add = e => {
    const [x, y] = point(e);
    current.points.push([round(x, 10), round(y, 10), round(widthAt(e), 100)]);
  };
  const newStroke = () => ({id: Date.now().toString(36) + Math.random().toString(36).slice(2, 10),
                            color: tools.colour, width: tools.width, points: []});
  const send = () => live.send(JSON.stringify({type: 'stroke', stroke: current}));
  // Moves go out at most once a frame: each message carries the whole stroke so far, and a fast
  // pen would otherwise send it again for every event.
  let sendPending = false;
  const sendSoon = () => {
    if (sendPending) return;
    sendPending = true;
    setTimeout(() => { sendPending = false; if (current) send(); }, 16);
  };
  // The stroke as drawn so far is kept, here as on the stand-in.
  const keep = () => {
    send();
    line.push(current.id);
    serverInk.strokes = serverInk.strokes.filter(s => s.id !== current.id).concat([current]);
  };
  let pointer = null;
  canvas.addEventListener('pointerdown', e => {
    if (current || (tools.penOnly && e.pointerType === 'touch')) return;
    e.preventDefault();
    // Fails for a pointer that is already gone; the stroke is drawn all the same.
    try { canvas.setPointerCapture(e.pointerId); } catch (error) {}
    pointer = e.pointerId;
    current = newStroke();
    add(e);
    send();
    redraw();
  });
  canvas.addEventListener('pointermove', e => {
    if (!current || e.pointerId !== pointer) return;
    // Every position since the last event, for a smooth fast line (none for an event made by a script).
    const coalesced = e.getCoalescedEvents ? e.getCoalescedEvents() : [];
    for (const c of (coalesced.length ? coalesced : [e])) {
      if (current.points.length >= MAX_POINTS) {
        const last = current.points[current.points.length - 1];
        keep();
        current = newStroke();
        current.points.push(last);
      }
      add(c);
    }
    sendSoon();
    redraw();
  });
  const finish = e => {
    if (!current || e.pointerId !== pointer) return;
    keep();
    mine.push(line);
    line = [];
    current = null;
    pointer = null;
    redraw();
  };
  canvas.addEventListener('pointerup', finish);
  canvas.addEventListener('pointercancel', finish);
} else {
  document.getElementById('tools').style.display = 'none';
}
// No page zoom or scroll from gestures; the canvas takes every touch.
document.addEventListener('gesturestart', e => e.preventDefault());
document.addEventListener('touchmove', e => e.preventDefault(), {passive: false});
</script></body></html>
)HTML";

// Replaces each occurrence in place, changing the caller's string. The text searched for must not
// be empty: an empty one is found at every position, and the loop would never end.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // The search goes on behind the text just put in, so a replacement that contains the
    // placeholder is not replaced again. With xy for {{A}} in {{A}}-{{A}}, the first match is at
    // 0, the search resumes at 2, finds the second at 3 and leaves xy-xy.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

// Builds the page anew on each call, for drawing or for viewing. Both forms show pictures and
// follow the ink in the same way; the flag changes only the title and one constant in the script.
std::string stage(bool drawing) {
    // A copy, since the replacements edit the string and the template has to keep its placeholders
    // for the next call.
    std::string page = stageTemplate;
    // The title goes into the HTML without escaping, so it must hold no markup characters. The
    // compiler turns the escape in this ordinary literal into the dash itself, which must come out
    // as UTF-8 to match the page's charset; the same escape inside the raw template is left for
    // JavaScript to read.
    replaceAll(page, "{{TITLE}}", drawing ? "Quillory tablet \u2013 draw" : "Quillory tablet \u2013 viewer");
    // Becomes a bare JavaScript true or false, because a quoted false would count as true. When
    // true, the script builds the tools and pointer handlers. The stroke being drawn is kept apart
    // from the stored ink, so an older copy coming back from the socket cannot replace the newer
    // one on screen. At 1000 points it is stored and a new one starts from its last point, which
    // leaves no gap; the ids of all parts stay in one line, so a single undo removes them
    // together.
    replaceAll(page, "{{DRAWING}}", drawing ? "true" : "false");
    return page;
}

}  // namespace tablet::pages
