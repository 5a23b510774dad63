// Pause/resume, speed, camera and, once the run is over, the time slider.
export class Controls {
  constructor({ send, setCamera }) {
    this.pause = document.getElementById('pause');
    this.speed = document.getElementById('speed');
    this.camera = document.getElementById('camera');
    this.slider = document.getElementById('slider');
    this.sliderTime = document.getElementById('slider-time');
    this.paused = false;
    this.dragging = false;
    this.pause.addEventListener('click', () => send(this.paused ? 'resume' : 'pause'));
    this.speed.addEventListener('change', () => send(`speed ${this.speed.value}`));
    this.camera.addEventListener('change', () => setCamera(this.camera.value));
    this.slider.addEventListener('input', () => {
      this.dragging = true;
      send(`seek ${this.slider.value}`);
    });
    this.slider.addEventListener('change', () => { this.dragging = false; });
  }

  setEnd(start, end) {
    this.slider.min = String(start);
    this.slider.max = String(end);
    this.slider.step = '0.01';
    this.slider.disabled = false;
  }

  update(f) {
    this.paused = f.paused;
    this.pause.textContent = f.paused ? 'Resume' : 'Pause';
    if (document.activeElement !== this.speed && Number(this.speed.value) !== f.speed) {
      // A speed the list lacks (--speed 4) gets an entry of its own, in order.
      let option = [...this.speed.options].find((o) => Number(o.value) === f.speed);
      if (!option) {
        option = new Option(`${f.speed}×`, String(f.speed));
        const after = [...this.speed.options].find((o) => o.value !== '0' && Number(o.value) > f.speed);
        const max = [...this.speed.options].find((o) => o.value === '0');
        this.speed.add(option, f.speed === 0 ? null : after ?? max ?? null);
      }
      this.speed.value = option.value;
    }
    if (!this.slider.disabled && !this.dragging) this.slider.value = String(f.t);
    this.sliderTime.textContent = this.slider.disabled ? '' : `${f.t.toFixed(2)} / ${Number(this.slider.max).toFixed(2)} s`;
  }
}
