// The dashboard page: signs in with the two tokens, reads the /v1 routes and shows them.
//
// Everything the host reports (process command lines, unit descriptions, user names) is
// untrusted text, so it reaches the page through textContent only, never as markup.

const ROUTES = {
  status: 'v1/status',
  memory: 'v1/memory',
  dashboard: 'v1/dashboard',
  history: 'v1/history',
  top: 'v1/processes/top',
  processes: 'v1/processes',
  disks: 'v1/disks',
  services: 'v1/services',
  alerts: 'v1/alerts',
  ping: 'v1/ping',
  dns: 'v1/dns',
  ports: 'v1/ports',
};

// sessionStorage only: the tokens leave with the tab and never reach a cookie.
const STORE_API = 'tarnwick.apiToken';
const STORE_APP = 'tarnwick.appToken';

const MESSAGES = {
  rejected: 'The agent did not accept these tokens. Check the API token (tarnwick token show) ' +
    'and the app token, then sign in again.',
  badInput: 'A token holds characters that cannot be sent in a request header.',
  unreachable: 'The agent cannot be reached; trying again.',
  collecting: 'The agent is collecting its first figures.',
};

class Rejected extends Error {}

let timer = 0;
let busy = false;
let intervalMs = 5000;
let refreshes = 0;
let charts = null;

const $ = (id) => document.getElementById(id);

function tokens() {
  const api = sessionStorage.getItem(STORE_API);
  const app = sessionStorage.getItem(STORE_APP);
  return api && app ? { api, app } : null;
}

// Header values must be visible ASCII; anything else would make fetch throw.
function headerSafe(s) {
  return /^[\x21-\x7e]+$/.test(s);
}

async function get(route, t) {
  const res = await fetch(route, {
    headers: { 'Authorization': 'Bearer ' + t.api, 'X-App-Token': t.app },
    cache: 'no-store',
  });
  if (res.status === 401) throw new Rejected();
  // Snapshot routes answer 503 until the first collection is in.
  if (res.status === 503) return null;
  if (!res.ok) throw new Error(`${route} answered ${res.status}`);
  const body = await res.json();
  return body.data;
}

async function fetchAll(t) {
  const names = Object.keys(ROUTES);
  const values = await Promise.all(names.map((n) => get(ROUTES[n], t)));
  const out = {};
  names.forEach((n, i) => { out[n] = values[i]; });
  return out;
}

// Formatting ----------------------------------------------------------------------------

function percent(v) {
  return `${Number(v || 0).toFixed(1)} %`;
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];

function bytes(v) {
  let n = Number(v || 0);
  if (n < 1024) return `${n} B`;
  let u = 0;
  while (n >= 1024 && u < UNITS.length - 1) {
    n /= 1024;
    u++;
  }
  return `${n.toFixed(1)} ${UNITS[u]}`;
}

function duration(seconds) {
  const s = Math.floor(Number(seconds || 0));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m ${s % 60}s`;
}

function load(v) {
  return Number(v || 0).toFixed(2);
}

function clock(ts) {
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? String(ts) : d.toLocaleTimeString([], { hour12: false });
}

function when(ts) {
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? String(ts) : d.toLocaleString([], { hour12: false });
}

// DOM -----------------------------------------------------------------------------------

function setField(name, text) {
  for (const el of document.querySelectorAll(`[data-field="${name}"]`)) {
    el.textContent = text;
  }
}

function setBadge(name, value) {
  for (const el of document.querySelectorAll(`[data-field="${name}"]`)) {
    el.textContent = value;
    el.dataset.value = value;
  }
}

// Replaces the rows of table `id`; each row is a list of cell texts, or of
// {text, cls, sub} objects for cells that need a class or a second, smaller line.
function fillTable(id, rows, emptyText) {
  const body = $(id).tBodies[0];
  const trs = rows.map((cells) => {
    const tr = document.createElement('tr');
    for (const c of cells) {
      const td = document.createElement('td');
      if (c !== null && typeof c === 'object') {
        td.textContent = c.text;
        if (c.cls) td.className = c.cls;
        if (c.sub) {
          const sub = document.createElement('div');
          sub.className = 'sub';
          sub.textContent = c.sub;
          sub.title = c.sub;
          td.append(sub);
        }
      } else {
        td.textContent = c;
      }
      tr.append(td);
    }
    return tr;
  });
  if (trs.length === 0) {
    const tr = document.createElement('tr');
    const td = document.createElement('td');
    td.colSpan = $(id).tHead.rows[0].cells.length;
    td.className = 'empty';
    td.textContent = emptyText;
    tr.append(td);
    trs.push(tr);
  }
  body.replaceChildren(...trs);
}

const num = (text) => ({ text, cls: 'num' });

function showNotice(text) {
  const n = $('notice');
  n.textContent = text || '';
  n.hidden = !text;
}

function showSignIn(message) {
  document.body.dataset.state = 'signin';
  $('dashboard').hidden = true;
  $('identity').hidden = true;
  $('signout').hidden = true;
  $('signin').hidden = false;
  $('signin-message').textContent = message || '';
}

function showDashboard() {
  document.body.dataset.state = 'ready';
  $('signin').hidden = true;
  $('dashboard').hidden = false;
  $('identity').hidden = false;
  $('signout').hidden = false;
}

// Charts --------------------------------------------------------------------------------

function lineChart(canvas, datasets, yTicks, yMax) {
  const Chart = window.Chart;
  return new Chart(canvas, {
    type: 'line',
    data: { labels: [], datasets },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      interaction: { mode: 'index', intersect: false },
      elements: { point: { radius: 0 }, line: { borderWidth: 1.5, tension: 0 } },
      scales: {
        x: { ticks: { maxTicksLimit: 6, maxRotation: 0 } },
        y: { min: 0, max: yMax, ticks: { callback: yTicks, maxTicksLimit: 5 } },
      },
      plugins: {
        legend: { display: datasets.length > 1, labels: { boxWidth: 12 } },
        tooltip: { callbacks: { label: (c) => `${c.dataset.label}: ${yTicks(c.parsed.y)}` } },
      },
    },
  });
}

function set(label, color) {
  return { label, data: [], borderColor: color, backgroundColor: color, spanGaps: false };
}

function makeCharts() {
  if (!window.Chart) return null;
  const pct = (v) => `${v} %`;
  const rate = (v) => `${bytes(Math.round(v))}/s`;
  return {
    cpu: lineChart($('chart-cpu'), [set('CPU', '#2f7ed8')], pct, 100),
    memory: lineChart($('chart-memory'), [set('Memory', '#1f9c74'), set('Swap', '#c47f17')],
      pct, 100),
    network: lineChart($('chart-network'), [set('Receive', '#7b4fd0'), set('Transmit', '#d0487b')],
      rate, undefined),
  };
}

// Counter differences per second between neighbouring samples; a counter that went back
// (a reset, an interface that left) gives a gap instead of a negative rate.
export function rates(samples, key, intervalSeconds) {
  const out = [null];
  for (let i = 1; i < samples.length; i++) {
    const dt = (Date.parse(samples[i].timestamp) - Date.parse(samples[i - 1].timestamp)) / 1000;
    const span = dt > 0 ? dt : intervalSeconds;
    const diff = Number(samples[i][key]) - Number(samples[i - 1][key]);
    out.push(diff >= 0 && span > 0 ? diff / span : null);
  }
  return out.slice(samples.length > 0 ? 0 : 1);
}

function drawCharts(history) {
  if (!charts) charts = makeCharts();
  if (!charts) return;
  const samples = history.samples || [];
  const labels = samples.map((s) => clock(s.timestamp));
  const update = (chart, series) => {
    chart.data.labels = labels;
    series.forEach((data, i) => { chart.data.datasets[i].data = data; });
    chart.update('none');
  };
  update(charts.cpu, [samples.map((s) => s.cpu_usage_percent)]);
  update(charts.memory, [samples.map((s) => s.memory_usage_percent),
    samples.map((s) => s.swap_usage_percent)]);
  update(charts.network, [rates(samples, 'network_rx_bytes', history.interval_seconds),
    rates(samples, 'network_tx_bytes', history.interval_seconds)]);
}

// Rendering -----------------------------------------------------------------------------

function failedFirst(services) {
  const failed = services.filter((s) => s.status === 'failed');
  return failed.concat(services.filter((s) => s.status !== 'failed'));
}

const LEVELS = ['critical', 'warning'];

function render(d) {
  const st = d.status;
  setField('server_name', st.server_name);
  setField('hostname', st.hostname);
  setBadge('status', st.status);
  setField('uptime', duration(st.uptime_seconds));
  setField('os', st.os);
  setField('kernel', st.kernel);
  setField('last_updated', when(st.last_updated));
  setField('agent_version', st.agent_version ? `tarnwick ${st.agent_version}` : '');

  setField('cpu', percent(st.cpu_usage_percent));
  setField('cores', d.dashboard ? `${d.dashboard.cpu.cores} cores` : '');
  const m = d.memory;
  setField('memory', percent(m.usage_percent));
  setField('memory_bytes', `${bytes(m.used_bytes)} of ${bytes(m.total_bytes)}`);
  setField('swap', percent(m.swap_usage_percent));
  setField('swap_bytes', `${bytes(m.swap_used_bytes)} of ${bytes(m.swap_total_bytes)}`);
  const disk = d.dashboard ? d.dashboard.disk : null;
  setField('disk', percent(st.disk_usage_percent));
  setField('disk_mount', disk ? disk.mount_point : '');
  setField('disk_bytes', disk ? `${bytes(disk.used_bytes)} of ${bytes(disk.total_bytes)}` : '');
  setField('load1', load(st.load_average.one_minute));
  setField('load5', load(st.load_average.five_minutes));
  setField('load15', load(st.load_average.fifteen_minutes));

  const h = d.history;
  setField('window', `(last ${h.history_minutes} min)`);
  drawCharts(h);

  const alerts = (d.alerts && d.alerts.alerts) || [];
  const byLevel = LEVELS.map((lv) => alerts.filter((a) => a.level === lv));
  const others = alerts.filter((a) => !LEVELS.includes(a.level));
  const ordered = byLevel.flat().concat(others);
  setField('alerts_summary', alerts.length === 0 ? 'none active'
    : LEVELS.map((lv, i) => (byLevel[i].length ? `${byLevel[i].length} ${lv}` : ''))
      .filter(Boolean).join(', '));
  fillTable('alerts', ordered.map((a) => [{ text: a.level, cls: `level-${a.level}` }, a.type,
    a.message, when(a.created_at)]), 'No active alerts.');

  const top = d.top || {};
  // The detailed list holds the command lines, for the processes it covers.
  const commands = new Map(((d.processes && d.processes.processes) || [])
    .map((p) => [p.pid, p.command]));
  const nameCell = (p) => ({ text: p.name, sub: commands.get(p.pid) || '' });
  const procRow = (p) => [num(String(p.pid)), nameCell(p), p.user, num(percent(p.cpu_percent)),
    num(percent(p.memory_percent))];
  fillTable('top-cpu', (top.top_cpu || []).map(procRow), 'No processes.');
  fillTable('top-memory', (top.top_memory || []).map(procRow), 'No processes.');
  fillTable('top-io', (top.top_io || []).map((p) => [num(String(p.pid)), nameCell(p), p.user,
    num(bytes(p.read_bytes)), num(bytes(p.write_bytes))]), 'No I/O figures.');

  fillTable('disks', ((d.disks && d.disks.disks) || []).map((k) => [k.mount_point, k.device,
    k.filesystem, num(bytes(k.used_bytes)), num(bytes(k.total_bytes)),
    num(percent(k.usage_percent))]), 'No file systems.');

  const services = failedFirst((d.services && d.services.services) || []);
  const failed = services.filter((s) => s.status === 'failed').length;
  setField('services_summary', d.services && d.services.services === null ? 'not available'
    : `${services.length} units, ${failed} failed`);
  fillTable('services', services.map((s) => [s.name,
    { text: s.status, cls: s.status === 'failed' ? 'level-critical' : '' },
    s.enabled ? 'yes' : 'no', s.description]), 'No services.');

  const ping = d.ping || { internet_status: '', targets: [] };
  setBadge('internet_status', ping.internet_status);
  fillTable('ping', (ping.targets || []).map((t) => [t.name, t.host, t.status,
    num(`${load(t.latency_ms)} ms`), num(percent(t.packet_loss_percent))]), 'No ping targets.');
  const dns = d.dns || { tests: [] };
  fillTable('dns', (dns.tests || []).map((t) => [t.server, t.domain, t.resolved ? 'yes' : 'no',
    num(`${load(t.response_time_ms)} ms`), (t.resolved_ips || []).join(' ')]), 'No DNS tests.');
  fillTable('ports', ((d.ports && d.ports.ports) || []).map((p) => [p.name,
    num(`${p.port}/${p.protocol}`), p.status,
    p.process_name === null ? '' : `${p.process_name} (${p.pid})`]), 'No monitored ports.');
}

// The refresh loop ------------------------------------------------------------------------

async function refresh() {
  const t = tokens();
  if (!t) return false;
  let d;
  try {
    d = await fetchAll(t);
  } catch (e) {
    if (e instanceof Rejected) {
      signOut(MESSAGES.rejected);
      return false;
    }
    if (document.body.dataset.state !== 'ready') {
      $('signin-message').textContent = MESSAGES.unreachable;
    } else {
      showNotice(MESSAGES.unreachable);
    }
    return true;
  }
  if (d.history && d.history.interval_seconds > 0) {
    intervalMs = d.history.interval_seconds * 1000;
  }
  if (!d.status || d.status.status === 'collecting' || d.disks === null) {
    showDashboard();
    showNotice(MESSAGES.collecting);
    intervalMs = 1000;
    return true;
  }
  showNotice('');
  render(d);
  showDashboard();
  refreshes++;
  $('dashboard').dataset.refreshes = String(refreshes);
  if (refreshes === 1) performance.mark('tarnwick-filled');
  return true;
}

function schedule() {
  clearTimeout(timer);
  // A hidden tab asks nothing; it refreshes at once when shown again.
  if (document.hidden || !tokens()) return;
  timer = setTimeout(tick, intervalMs);
}

async function tick() {
  if (busy) return;
  busy = true;
  let goOn = false;
  try {
    goOn = await refresh();
  } finally {
    busy = false;
  }
  if (goOn) schedule();
}

function signOut(message) {
  clearTimeout(timer);
  sessionStorage.removeItem(STORE_API);
  sessionStorage.removeItem(STORE_APP);
  refreshes = 0;
  showSignIn(message);
}

function signIn(event) {
  event.preventDefault();
  const api = $('api-token').value.trim();
  const app = $('app-token').value.trim();
  if (!headerSafe(api) || !headerSafe(app)) {
    showSignIn(MESSAGES.badInput);
    return;
  }
  sessionStorage.setItem(STORE_API, api);
  sessionStorage.setItem(STORE_APP, app);
  $('api-token').value = '';
  $('app-token').value = '';
  $('signin-message').textContent = '';
  document.body.dataset.state = 'loading';
  performance.mark('tarnwick-signin');
  tick();
}

function start() {
  $('signin-form').addEventListener('submit', signIn);
  $('signout').addEventListener('click', () => signOut(''));
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      clearTimeout(timer);
    } else if (tokens()) {
      tick();
    }
  });
  if (tokens()) {
    document.body.dataset.state = 'loading';
    tick();
  } else {
    showSignIn('');
  }
}

start();
