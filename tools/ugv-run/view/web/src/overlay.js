// The read-out: time, pace, motion, position, GPS and the commands.
const ROWS = [
  ['time', 'simulated time'], ['rtf', 'real-time factor'], ['speed', 'speed'], ['heading', 'heading'],
  ['north', 'north'], ['east', 'east'], ['altitude', 'altitude'], ['gpsError', 'GPS error h / v'],
  ['gpsFix', 'GPS fix / satellites'], ['commands', 'command left / right'], ['faults', 'faults'],
];

// A value rounded to `digits`, without the sign of a value that rounds to zero ("-0.000").
export function fixed(x, digits) {
  if (x === null || x === undefined) return '–';
  const text = x.toFixed(digits);
  return /^-[0.]*$/.test(text) ? text.slice(1) : text;
}

export class Overlay {
  constructor(title, table) {
    this.title = title;
    this.cells = {};
    for (const [key, label] of ROWS) {
      const row = table.insertRow();
      row.insertCell().textContent = label;
      this.cells[key] = row.insertCell();
      this.cells[key].dataset.field = key;
    }
  }

  setRun(run) {
    this.run = run;
    this.ended = false;
    this.showTitle();
  }

  // A live run that is over is shown as such (and is then replayed).
  setEnded() {
    this.ended = true;
    this.showTitle();
  }

  showTitle() {
    const run = this.run;
    const mode = run.mode !== 'live' ? 'replay' : this.ended ? 'run over' : 'live';
    const status = this.status && this.status !== 'connected' ? ` (${this.status})` : '';
    this.title.textContent = `${run.name} · ${mode} · ${run.commands}${status}`;
  }

  setStatus(text) {
    this.status = text;
    if (!this.run) this.title.textContent = text;
    else this.showTitle();
  }

  update(f) {
    const c = this.cells;
    const speed = Math.hypot(f.vel[0], f.vel[1]);
    let heading = (f.euler[2] * 180) / Math.PI % 360;
    if (heading < 0) heading += 360;
    c.time.textContent = `${fixed(f.t, 3)} s${f.paused ? ' (paused)' : ''}`;
    c.rtf.textContent = f.paused ? 'paused' : `${fixed(f.rtf, 1)} ×`;
    c.speed.textContent = `${fixed(speed, 2)} m/s`;
    c.heading.textContent = `${fixed(heading, 1)}°`;
    c.north.textContent = `${fixed(f.pos[0], 2)} m`;
    c.east.textContent = `${fixed(f.pos[1], 2)} m`;
    c.altitude.textContent = `${fixed(f.alt, 2)} m`;
    c.gpsError.textContent = `${fixed(f.gps.eh, 2)} / ${fixed(f.gps.ev, 2)} m`;
    c.gpsFix.textContent = `${f.gps.fix} / ${f.gps.sats}`;
    c.commands.textContent = `${fixed(f.cmd[0], 3)} / ${fixed(f.cmd[1], 3)}`;
    // The active faults by kind (bit i of the mask: the scenario's fault i).
    const faults = (this.run?.faults ?? []).filter((_, i) => (f.faults >>> i) & 1).map(x => x.kind);
    c.faults.textContent = faults.length ? faults.join(', ') : 'none';
    c.faults.classList.toggle('active', faults.length > 0);
  }
}
