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

function tile(adapter) {
  const node = element('div', 'tile');
  node.dataset.adapter = adapter.label;
  node.dataset.state = adapter.state;
  node.dataset.result = adapter.last_result;
  node.appendChild(element('div', 'label', adapter.label));
  let state = stateText[adapter.state] || adapter.state;
  if (adapter.state === 'take-off')
    state = (resultText[adapter.last_result] || adapter.last_result) + ' — take the module off';
  node.appendChild(element('div', 'state', state));
  if (adapter.state === 'programming' && adapter.progress) {
    const p = adapter.progress;
    const bar = element('div', 'bar');
    const fill = element('div');
    fill.style.width = p.percent.toFixed(2) + '%';
    bar.appendChild(fill);
    node.appendChild(bar);
    node.appendChild(element('div', 'detail progress',
        p.percent.toFixed(1) + '%  ·  ' + duration(p.seconds_left) + ' left'));
  } else if (adapter.detail) {
    node.appendChild(element('div', 'detail', adapter.detail));
  }
  const counts = element('div', 'counts',
      adapter.programmed + ' programmed · ' + adapter.failed + ' failed' +
      (adapter.stopped ? ' · ' + adapter.stopped + ' stopped' : '') +
      (adapter.not_opened ? ' · ' + adapter.not_opened + ' not opened' : ''));
  counts.dataset.programmed = adapter.programmed;
  counts.dataset.failed = adapter.failed;
  node.appendChild(counts);
  return node;
}

function render(state) {
  const tiles = document.getElementById('tiles');
  tiles.replaceChildren(...state.adapters.map(tile));
  document.getElementById('today-programmed').textContent = state.today.programmed;
  document.getElementById('today-failed').textContent = state.today.failed;
  document.getElementById('today-median').textContent = duration(state.today.median_seconds);
  document.getElementById('today-day').textContent = state.today.day;
  const runs = document.getElementById('runs');
  runs.replaceChildren(...state.last_runs.slice().reverse().map((run) => {
    const row = element('tr');
    row.appendChild(element('td', '', run.end.slice(11, 19)));
    row.appendChild(element('td', '', run.adapter));
    row.appendChild(element('td', run.result.replace(' ', '-'), run.result));
    row.appendChild(element('td', '', duration(run.seconds)));
    return row;
  }));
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
