// The status page's script: reads api/status once a second, redraws the tables from it and keeps
// five minutes of bitrate history per input and output for the sparklines. Every text that comes
// from the databases (service names arrive from the network) goes into the page as text, never
// as markup.
'use strict';

const REFRESH_MS = 1000;
const HISTORY_MS = 5 * 60 * 1000;
// The daemon writes its status once a second.
const STALE_SECONDS = 3;
const SVG = 'http://www.w3.org/2000/svg';

// key -> [{t, v, air}]: time (page clock), bitrate or null, and for outputs the candidate on air.
const history = new Map();
const control = document.body.dataset.control === 'on';
let updates = 0;
let noticeTimer = null;

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value !== null && value !== undefined && value !== false) {
      node.setAttribute(name, value === true ? '' : String(value));
    }
  }
  for (const child of children) {
    if (child === null || child === undefined) {
      continue;
    }
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function svgEl(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) {
    node.setAttribute(name, String(value));
  }
  return node;
}

// Units chosen after rounding, as `orrelctl status` prints them.
function formatBitrate(bps) {
  if (bps === null || bps === undefined) {
    return '\u2013';
  }
  if (bps < 1000) {
    return bps + ' bit/s';
  }
  if (bps < 999950) {
    return (bps / 1e3).toFixed(1) + ' kbit/s';
  }
  return (bps / 1e6).toFixed(2) + ' Mbit/s';
}

function where(address, port) {
  return (address || '?') + (port === null || port === undefined ? '' : ':' + port);
}

function record(key, value, air, now) {
  let samples = history.get(key);
  if (!samples) {
    samples = [];
    history.set(key, samples);
  }
  samples.push({t: now, v: value === undefined ? null : value, air: air});
  while (samples.length && samples[0].t < now - HISTORY_MS) {
    samples.shift();
  }
}

// No reading: every line breaks here, so that it does not bridge the time without values.
function recordGap(now) {
  for (const samples of history.values()) {
    const last = samples[samples.length - 1];
    if (last && last.v !== null) {
      samples.push({t: now, v: null, air: last.air});
    }
  }
}

function forget(now) {
  for (const [key, samples] of history) {
    if (!samples.length || samples[samples.length - 1].t < now - HISTORY_MS) {
      history.delete(key);
    }
  }
}

// The last five minutes as an inline SVG: the bitrate line (broken where there was no value),
// scaled to its own maximum, and for outputs a mark where another candidate went on air.
function sparkline(key, now) {
  const W = 300;
  const H = 32;
  const samples = history.get(key) || [];
  const svg = svgEl('svg', {class: 'spark', viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none',
                            'data-samples': samples.length});
  const max = Math.max(1, ...samples.map((s) => s.v || 0));
  const x = (t) => ((t - (now - HISTORY_MS)) / HISTORY_MS * W).toFixed(1);
  const y = (v) => (H - 2 - v / max * (H - 4)).toFixed(1);
  let run = [];
  const flush = () => {
    if (run.length === 1) {
      run.push({t: run[0].t + HISTORY_MS / W, v: run[0].v});
    }
    if (run.length > 1) {
      const points = run.map((s) => `${x(s.t)},${y(s.v)}`);
      svg.append(svgEl('polygon', {class: 'area',
                                   points: `${x(run[0].t)},${H} ${points.join(' ')} ${x(run[run.length - 1].t)},${H}`}));
      svg.append(svgEl('polyline', {class: 'line', points: points.join(' ')}));
    }
    run = [];
  };
  samples.forEach((s, i) => {
    if (i > 0 && s.air !== undefined && s.air !== samples[i - 1].air) {
      svg.append(svgEl('line', {class: 'switch', x1: x(s.t), x2: x(s.t), y1: 0, y2: H}));
    }
    if (s.v === null) {
      flush();
    } else {
      run.push(s);
    }
  });
  flush();
  const title = svgEl('title', {});
  title.textContent = samples.length
      ? `peak ${formatBitrate(max === 1 ? 0 : max)} over the last ${Math.round((now - samples[0].t) / 1000)} s`
      : 'no history yet';
  svg.prepend(title);
  return svg;
}

function badge(text, kind) {
  return el('span', {class: 'badge ' + kind}, text);
}

function renderInterfaces(status) {
  const box = document.getElementById('interfaces');
  const items = status.interfaces.map((i) =>
      el('div', {class: 'interface', 'data-interface': 'rx' + i.index},
         el('span', {class: 'name'}, 'rx' + i.index), el('span', {class: 'rate'}, formatBitrate(i.bitrate))));
  box.replaceChildren(...(items.length ? items : [el('span', {class: 'none'}, 'none reported')]));
}

function renderServices(input) {
  if (!input.reported) {
    return el('div', {class: 'none'}, 'not reported by the daemon');
  }
  if (!input.services.length) {
    return el('div', {class: 'none'}, 'no services yet');
  }
  return el('ul', {class: 'services'}, ...input.services.map((s) =>
      el('li', {class: 'service' + (s.alarms ? ' alarm' : '')},
         el('span', {class: 'number'}, s.service_id),
         el('span', {class: 'service-name'}, s.name),
         s.provider ? el('span', {class: 'provider'}, s.provider) : null,
         s.alarms ? badge(s.alarms === 1 ? '1 alarm' : s.alarms + ' alarms', 'failed') : null,
         el('ul', {class: 'streams'}, ...s.streams.map((es) =>
             el('li', {class: 'es' + (es.alarms ? ' alarm' : ''), 'data-pid': es.pid},
                el('span', {class: 'pid'}, es.pid),
                el('span', {class: 'type'}, es.type || 'type ' + (es.es_type === null ? '?' : es.es_type)),
                es.language ? el('span', {class: 'language'}, es.language) : null,
                el('span', {class: 'rate'}, formatBitrate(es.bitrate))))))));
}

// How the input's datagrams arrive: the packaging the daemon found, the RTP counts, and the
// refused datagrams with the reason while refusals go on (a refused input is not a silent one).
function renderPackaging(input) {
  const parts = [];
  if (input.ts_per_datagram !== null && input.ts_per_datagram !== undefined) {
    parts.push(el('span', {class: 'packaging'},
                  input.ts_per_datagram + ' TS / ' + (input.encapsulation || '?').toUpperCase()));
  }
  if (input.encapsulation === 'rtp') {
    parts.push(el('span', {class: 'rtp'},
                  `lost ${input.rtp_lost ?? 0} \u00B7 reordered ${input.rtp_reordered ?? 0} \u00B7 ` +
                  `duplicated ${input.rtp_duplicated ?? 0}`));
  }
  if (input.seamless_leg) {
    // One leg of a seamlessly protected input: what this path brought and how far behind it is.
    const behind = input.leg_behind_us === null || input.leg_behind_us === undefined ? '' :
        ` \u00B7 ${Math.abs(input.leg_behind_us / 1000).toFixed(1)} ms ` +
        (input.leg_behind_us < 0 ? 'ahead' : 'behind');
    parts.push(el('span', {class: 'leg'},
                  `leg ${input.seamless_leg}: lost ${input.leg_lost ?? 0} \u00B7 late ${input.leg_late ?? 0}` +
                  behind + ` \u00B7 given up ${input.seamless_given_up ?? 0}`));
  }
  if (input.refusal) {
    parts.push(badge(`refused ${input.refused_datagrams}: ${input.refusal}`, 'failed'));
  } else if (input.refused_datagrams) {
    parts.push(el('span', {class: 'refused'}, `refused ${input.refused_datagrams}`));
  }
  return parts;
}

function renderInputs(status, now) {
  const rows = [];
  for (const input of status.inputs) {
    const key = 'in:' + input.config_id;
    const error = input.reported && input.ts_error;
    const refused = input.reported && !!input.refusal;
    rows.push(el('tr', {class: 'input' + (error || refused ? ' alarm' : '') + (input.reported ? '' : ' silent'),
                        'data-name': input.name},
                 el('td', {class: 'name'}, input.name),
                 el('td', {}, where(input.address, input.port)),
                 el('td', {}, input.ifname),
                 el('td', {class: 'datagrams'}, ...(input.reported ? renderPackaging(input) : [])),
                 el('td', {class: 'rate'}, formatBitrate(input.bitrate)),
                 el('td', {}, sparkline(key, now)),
                 el('td', {class: 'ts-error'}, error ? badge(input.ts_error, 'failed') : ''),
                 el('td', {class: 'count' + (input.alarms ? ' alarm' : '')}, input.alarms)));
    rows.push(el('tr', {class: 'detail'}, el('td', {colspan: 8}, renderServices(input))));
  }
  if (!rows.length) {
    rows.push(el('tr', {}, el('td', {colspan: 8, class: 'none'}, 'no inputs configured')));
  }
  document.querySelector('#inputs tbody').replaceChildren(...rows);
}

function candidateName(c) {
  return c.input + '/' + c.service;
}

function renderCandidates(output) {
  if (!output.candidates.length) {
    return el('span', {class: 'none'}, 'no routes');
  }
  return el('ol', {class: 'candidates'}, ...output.candidates.map((c) => {
    const classes = ['candidate'];
    if (c.on_air) classes.push('on-air');
    if (c.failed) classes.push('failed');
    const state = [];
    if (c.on_air) state.push(badge('\u25B6 on air', 'on-air'));
    if (c.failed) state.push(badge(c.reason ? `failed: ${c.reason}` : 'failed', 'failed'));
    if (!c.on_air && !c.failed) state.push(badge(c.state, 'quiet'));
    return el('li', {class: classes.join(' '), 'data-candidate': candidateName(c), 'data-state': c.state},
              el('span', {class: 'priority'}, c.priority === null ? '\u2013' : c.priority),
              el('span', {class: 'source'}, c.input, el('span', {class: 'sep'}, ' / '), c.service),
              ...state,
              c.unmatched_components ? el('span', {class: 'unmatched', title: 'components without counterpart on the output'},
                                          'leaves out ' + c.unmatched_components) : null,
              el('span', {class: 'rate'}, c.bitrate === null ? '' : formatBitrate(c.bitrate)));
  }));
}

function renderOutputs(status, now) {
  const rows = [];
  for (const output of status.outputs) {
    const key = 'out:' + output.config_id;
    const onAir = output.candidates.find((c) => c.on_air);
    const silent = output.reported && !onAir;
    let action = '';
    if (control) {
      action = el('button', {type: 'button', class: 'switch-up', 'data-output': output.name,
                             title: 'Switch back to the best healthy candidate now'}, 'Switch up');
      action.addEventListener('click', () => switchUp(output.name));
    }
    rows.push(el('tr', {class: 'output' + (silent ? ' alarm' : '') + (output.reported ? '' : ' silent'),
                        'data-name': output.name},
                 el('td', {class: 'name'}, output.name,
                    output.program_number == null ? null
                      : el('div', {class: 'identity'}, 'program ' + output.program_number + ', PMT PID 0x' +
                           output.pmt_pid.toString(16).padStart(4, '0')),
                    output.constant_bitrate == null ? null
                      : el('div', {class: 'identity'}, 'constant ' + formatBitrate(output.constant_bitrate)),
                    output.bitrate_exceeded
                      ? el('div', {}, badge('output bitrate exceeded: the program peaks at ' +
                                            formatBitrate(output.peak_bitrate), 'failed'))
                      : null,
                    silent ? el('div', {}, badge('off air', 'failed')) : null,
                    output.delay_ms == null ? null
                      : el('div', {class: 'delay'}, 'delay ' + output.delay_ms.toFixed(1) + ' ms'),
                    output.reported ? null : el('div', {class: 'none'}, 'not reported')),
                 el('td', {}, where(output.address, output.port)),
                 el('td', {}, output.ifname),
                 el('td', {class: 'rate'}, formatBitrate(output.bitrate)),
                 el('td', {}, sparkline(key, now)),
                 el('td', {}, renderCandidates(output)),
                 el('td', {class: 'action'}, action)));
  }
  if (!rows.length) {
    rows.push(el('tr', {}, el('td', {colspan: 7, class: 'none'}, 'no outputs configured')));
  }
  document.querySelector('#outputs tbody').replaceChildren(...rows);
}

function showBanner(text) {
  const banner = document.getElementById('banner');
  banner.hidden = !text;
  banner.textContent = text || '';
  document.getElementById('main').classList.toggle('stale', !!text);
}

function notice(text, kind) {
  const box = document.getElementById('notice');
  box.textContent = text;
  box.className = 'notice ' + kind;
  box.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { box.hidden = true; }, 6000);
}

function render(status) {
  const now = Date.now();
  for (const input of status.inputs) {
    record('in:' + input.config_id, input.bitrate, undefined, now);
  }
  for (const output of status.outputs) {
    const onAir = output.candidates.find((c) => c.on_air);
    record('out:' + output.config_id, output.bitrate, onAir ? candidateName(onAir) : null, now);
  }
  forget(now);
  renderInterfaces(status);
  renderInputs(status, now);
  renderOutputs(status, now);
  const taken = new Date(status.taken_at * 1000);
  document.getElementById('updated').textContent = 'status at ' + taken.toLocaleTimeString();
  const age = status.status_age;
  if (age === null || age === undefined) {
    showBanner('The age of the status database is unknown.');
  } else if (age > STALE_SECONDS) {
    showBanner(`The status database has not been updated for ${Math.floor(age)} s: ` +
               'the daemon may be stopped or stuck.');
  } else {
    showBanner(null);
  }
}

async function errorText(response) {
  try {
    const body = await response.json();
    if (body && body.error) {
      return body.error;
    }
  } catch (e) {
    // Not JSON: the status line says enough.
  }
  return response.status + ' ' + response.statusText;
}

async function refresh() {
  try {
    const response = await fetch('api/status', {cache: 'no-store'});
    if (response.ok) {
      render(await response.json());
    } else {
      recordGap(Date.now());
      showBanner('Status unavailable: ' + await errorText(response));
    }
  } catch (e) {
    recordGap(Date.now());
    showBanner('No answer from orrelctl serve: ' + e.message);
  }
  updates += 1;
  document.body.dataset.updates = updates;
  setTimeout(refresh, REFRESH_MS);
}

async function switchUp(name) {
  const token = document.getElementById('token').value.trim();
  if (!token) {
    notice('Enter the control token first.', 'failed');
    document.getElementById('token').focus();
    return;
  }
  try {
    const response = await fetch('api/outputs/' + encodeURIComponent(name) + '/switch-up', {
      method: 'POST',
      headers: {Authorization: 'Bearer ' + token},
    });
    if (response.ok) {
      notice(`Switch-up of ${name} requested; the daemon applies it at its next pass.`, 'done');
    } else {
      notice(`Switch-up of ${name} refused: ` + await errorText(response), 'failed');
    }
  } catch (e) {
    notice(`Switch-up of ${name} not sent: ` + e.message, 'failed');
  }
}

document.getElementById('control').hidden = !control;
document.querySelector('#outputs th.action').textContent = control ? 'Control' : '';
refresh();
