// The four-parameter sine fit: a sinusoid's amplitude, phase, offset and
// frequency from a stretch of samples, and what of the stretch it leaves.

// Least squares for A cos(wt) + B sin(wt) + C, refining w (the four-parameter
// sine fit), on samples x[from, to). t is centred for conditioning.
export function fitSine(x, from, to, omega) {
  const n = to - from;
  const centre = (n - 1) / 2;
  let w = omega;
  let params = [0, 0, 0, 0];
  for (let iteration = 0; iteration < 6; ++iteration) {
    const useOmega = iteration > 0;
    const size = useOmega ? 4 : 3;
    const normal = Array.from({ length: size }, () => new Float64Array(size + 1));
    const [A, B] = params;
    for (let i = 0; i < n; ++i) {
      const t = i - centre;
      const c = Math.cos(w * t);
      const s = Math.sin(w * t);
      const row = useOmega ? [c, s, 1, t * (B * c - A * s)] : [c, s, 1];
      const value = x[from + i];
      for (let r = 0; r < size; ++r) {
        for (let k = 0; k < size; ++k) normal[r][k] += row[r] * row[k];
        normal[r][size] += row[r] * value;
      }
    }
    const solution = solve(normal);
    if (!solution) break;
    params = [solution[0], solution[1], solution[2], 0];
    if (useOmega) w += solution[3];
  }
  const [A, B, C] = params;
  let worst = 0;
  let squares = 0;
  const residual = new Float64Array(n);
  for (let i = 0; i < n; ++i) {
    const t = i - centre;
    const r = x[from + i] - (A * Math.cos(w * t) + B * Math.sin(w * t) + C);
    residual[i] = r;
    squares += r * r;
    worst = Math.max(worst, Math.abs(r));
  }
  return { amplitude: Math.hypot(A, B), omega: w, offset: C, residual, worst, squares };
}

function solve(matrix) {
  const size = matrix.length;
  for (let col = 0; col < size; ++col) {
    let pivot = col;
    for (let r = col + 1; r < size; ++r) if (Math.abs(matrix[r][col]) > Math.abs(matrix[pivot][col])) pivot = r;
    if (Math.abs(matrix[pivot][col]) < 1e-12) return null;
    [matrix[col], matrix[pivot]] = [matrix[pivot], matrix[col]];
    for (let r = 0; r < size; ++r) {
      if (r === col) continue;
      const factor = matrix[r][col] / matrix[col][col];
      for (let k = col; k <= size; ++k) matrix[r][k] -= factor * matrix[col][k];
    }
  }
  return matrix.map((row, r) => row[size] / row[r]);
}
