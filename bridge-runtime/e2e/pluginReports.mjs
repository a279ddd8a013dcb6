// A plug-in instance reports to the Bridge once a second for as long as it
// runs, and the Bridge forgets one that has not reported for ten seconds
// (its channel leaves every page). A test that reported once would lose its
// channel as soon as it ran that long, which a busy machine easily makes
// it; so tests report as the plug-in does, with this.
const reportIntervalMs = 1000;

// Calls reportAll() now and then once a second until stop() or the test's
// end. stop() waits for a report under way, so nothing reports after it.
export async function keepReporting(t, reportAll) {
  await reportAll();
  let stopped = false;
  let inFlight = Promise.resolve();
  const timer = setInterval(() => {
    // The Bridge may close before the timer does: a report then failing is
    // no fault of the test's subject.
    inFlight = inFlight.then(() => (stopped ? undefined : reportAll())).catch(() => {});
  }, reportIntervalMs);
  const stop = async () => {
    stopped = true;
    clearInterval(timer);
    await inFlight;
  };
  t.after(stop);
  return { stop };
}
