// The test harness's own guarantees: a wait on a browser or driver that
// never answers ends with an error naming what never happened, instead of
// holding the whole run.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { until } from '../e2e/processes.mjs';

describe('waiting on a condition', { timeout: 60000 }, () => {
  it('gives up on a check that never answers, and returns what a slow one found', async () => {
    const never = () => new Promise(() => {});
    await assert.rejects(until(never, { timeoutMs: 50, hangGraceMs: 50, what: 'the wedged page' }), /the wedged page did not happen within 50 ms/);

    let calls = 0;
    const third = () => new Promise((resolve) => setTimeout(resolve, 5, ++calls >= 3 && 'found'));
    assert.equal(await until(third, { timeoutMs: 20000, intervalMs: 1 }), 'found');
    assert.equal(calls, 3);
  });
});
