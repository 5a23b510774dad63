// Strip chart of speed and heading over the last 30 s of simulated time.
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';

const WINDOW_S = 30;

export class Chart {
  constructor(container) {
    this.t = [];
    this.speed = [];
    this.heading = [];
    this.dirty = false;
    this.plot = new uPlot({
      width: 380,
      height: 170,
      legend: { show: true, live: false },
      scales: { x: { time: false }, speed: { auto: true }, heading: { range: [0, 360] } },
      axes: [
        { stroke: '#ccd', grid: { stroke: '#445' } },
        { scale: 'speed', label: 'm/s', stroke: '#ccd', grid: { stroke: '#445' } },
        { scale: 'heading', label: 'deg', side: 1, stroke: '#ccd', grid: { show: false },
          splits: () => [0, 90, 180, 270, 360] },
      ],
      series: [
        { label: 't, s' },
        { label: 'speed', scale: 'speed', stroke: '#ff6060', width: 1.5 },
        { label: 'heading', scale: 'heading', stroke: '#60c0ff', width: 1.5 },
      ],
    }, [[], [], []], container);
  }

  clear() {
    this.t.length = this.speed.length = this.heading.length = 0;
    this.dirty = true;
  }

  // Points [t, n, e, d, gps n, gps e, speed, heading] in time order.
  add(points) {
    for (const p of points) {
      this.t.push(p[0]);
      this.speed.push(p[6]);
      this.heading.push(p[7]);
    }
    const last = this.t.length > 0 ? this.t[this.t.length - 1] : 0;
    let drop = 0;
    while (drop < this.t.length && this.t[drop] < last - WINDOW_S) drop++;
    if (drop > 0) {
      this.t.splice(0, drop);
      this.speed.splice(0, drop);
      this.heading.splice(0, drop);
    }
    this.dirty = true;
  }

  // Redrawn at most a few times a second.
  draw() {
    if (!this.dirty) return;
    this.dirty = false;
    this.plot.setData([this.t.slice(), this.speed.slice(), this.heading.slice()]);
  }
}
