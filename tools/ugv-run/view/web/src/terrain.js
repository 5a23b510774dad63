// The ground of the run as a function of north and east (m, elevation up),
// the same kinds ugv-run places under the vehicle, and the sample lines along
// each axis that draw it exactly (a step gets both sides of its edge).
export function terrainModel(t) {
  switch (t.kind) {
    case 'plane':
      return { elevation: (n, e) => t.elevation + t.slope_north * n + t.slope_east * e, north: [], east: [] };
    case 'step': {
      const along = t.axis === 'north' ? 0 : 1;
      const edge = [t.at - 1e-3, t.at];
      return {
        elevation: (n, e) => ((along === 0 ? n : e) >= t.at ? t.elevation + t.rise : t.elevation),
        north: along === 0 ? edge : [],
        east: along === 1 ? edge : [],
      };
    }
    case 'grid': {
      const { rows, columns, spacing, origin_north: n0, origin_east: e0, elevations } = t;
      const at = (i, j) => elevations[i * columns + j];
      const clamp = (x, hi) => Math.min(Math.max(x, 0), hi);
      return {
        elevation(n, e) {
          const r = clamp((n - n0) / spacing, rows - 1);
          const c = clamp((e - e0) / spacing, columns - 1);
          const i = Math.min(Math.floor(r), rows - 2);
          const j = Math.min(Math.floor(c), columns - 2);
          const fr = r - i, fc = c - j;
          const south = at(i, j) + (at(i, j + 1) - at(i, j)) * fc;
          const north = at(i + 1, j) + (at(i + 1, j + 1) - at(i + 1, j)) * fc;
          return south + (north - south) * fr;
        },
        north: Array.from({ length: rows }, (_, i) => n0 + i * spacing),
        east: Array.from({ length: columns }, (_, j) => e0 + j * spacing),
      };
    }
    default:
      return { elevation: () => t.elevation ?? 0, north: [], east: [] };
  }
}
