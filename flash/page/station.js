// The station's page: shows what /api/events pushes (the state as /api/state gives it)
// and nothing else; it never asks the station to do anything.
'use strict';

const stateText = {
  'no-module': 'No module',
  'module-present': 'Module present',
  'programming': 'Programming',
  'take-off': 'Take the module off',
  'unplugged': 'Adapter unplugged',
  'cannot-open': 'Adapter cannot be opened',
  'busy': 'Adapter busy',
  'left-out': 'Left out',
};
const resultText = {
  'programmed': 'Programmed',
  'failed': 'FAILED',
  'stopped': 'Stopped',
  'not opened': 'Not opened',
};

function duration(seconds) {
  if (seconds == null || seconds < 0) return '–';
  const s = Math.round(seconds);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// One tile's nodes, made once per adapter and changed in place at each push: a page
// left open all day on a screen beside the bench redraws only what moved.
function makeTile() {
  const node = element('div', 'tile');
  node.parts = {
    label: node.appendChild(element('div', 'label')),
    state: node.appendChild(element('div', 'state')),
    bar: node.appendChild(element('div', 'bar')),
    detail: node.appendChild(element('div', 'detail')),
    counts: node.appendChild(element('div', 'counts')),
  };
  node.parts.fill = node.parts.bar.appendChild(element('div'));
  return node;
}

function set(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function updateTile(node, adapter) {
  const parts = node.parts;
  node.dataset.adapter = adapter.label;
  node.dataset.state = adapter.state;
  node.dataset.result = adapter.last_result;
  set(parts.label, adapter.label);
  let state = stateText[adapter.state] || adapter.state;
  if (adapter.state === 'take-off')
    state = (resultText[adapter.last_result] || adapter.last_result) + ' — take the module off';
  set(parts.state, state);
  const p = adapter.state === 'programming' ? adapter.progress : null;
  parts.bar.hidden = !p;
  if (p) {
    const width = p.percent.toFixed(1) + '%';
    if (parts.fill.style.width !== width) parts.fill.style.width = width;
    set(parts.detail, p.percent.toFixed(1) + '%  ·  ' + duration(p.seconds_left) + ' left');
  } else {
    set(parts.detail, adapter.detail || '');
  }
  set(parts.counts,
      adapter.programmed + ' programmed · ' + adapter.failed + ' failed' +
      (adapter.stopped ? ' · ' + adapter.stopped + ' stopped' : '') +
      (adapter.not_opened ? ' · ' + adapter.not_opened + ' not opened' : ''));
  parts.counts.dataset.programmed = adapter.programmed;
  parts.counts.dataset.failed = adapter.failed;
}

const tileNodes = new Map(); // by label
let shownRuns = '';

function render(state) {
  const tiles = document.getElementById('tiles');
  const labels = new Set(state.adapters.map((a) => a.label));
  for (const [label, node] of tileNodes)
    if (!labels.has(label)) {
      node.remove();
      tileNodes.delete(label);
    }
  let previous = null;
  for (const adapter of state.adapters) {
    let node = tileNodes.get(adapter.label);
    if (!node) {
      node = makeTile();
      tileNodes.set(adapter.label, node);
    }
    updateTile(node, adapter);
    // In the station's order.
    const place = previous ? previous.nextSibling : tiles.firstChild;
    if (place !== node) tiles.insertBefore(node, place);
    previous = node;
  }
  set(document.getElementById('today-programmed'), String(state.today.programmed));
  set(document.getElementById('today-failed'), String(state.today.failed));
  set(document.getElementById('today-median'), duration(state.today.median_seconds));
  set(document.getElementById('today-day'), state.today.day);
  const runsText = JSON.stringify(state.last_runs);
  if (runsText !== shownRuns) {
    shownRuns = runsText;
    document.getElementById('runs').replaceChildren(...state.last_runs.slice().reverse().map((run) => {
      const row = element('tr');
      row.appendChild(element('td', '', run.end.slice(11, 19)));
      row.appendChild(element('td', '', run.adapter));
      row.appendChild(element('td', run.result.replace(' ', '-'), run.result));
      row.appendChild(element('td', '', duration(run.seconds)));
      return row;
    }));
  }
  const database = document.getElementById('database');
  database.hidden = !state.database;
  if (state.database) {
    const db = state.database;
    const runs = (n) => n + (n === 1 ? ' run' : ' runs');
    database.dataset.away = db.away ? 'yes' : 'no';
    set(database, db.away
      ? 'database away since ' + db.away_since.substring(11, 19) + ': ' + runs(db.waiting) +
        ' wait in the journal (' + db.reason + ')'
      : 'database: ' + runs(db.shipped) + ' stored, ' + runs(db.waiting) + ' waiting');
  }
  document.body.dataset.version = state.version;
  if (state.ended) link(false, 'the station has stopped');
}

function link(up, text) {
  const node = document.getElementById('link');
  node.className = 'link ' + (up ? 'up' : 'down');
  node.textContent = text;
}

// Server-Sent Events: the station pushes each change; the browser reconnects by itself.
const events = new EventSource('/api/events');
events.onopen = () => link(true, 'live');
events.onmessage = (event) => render(JSON.parse(event.data));
events.onerror = () => link(false, 'reconnecting…');
