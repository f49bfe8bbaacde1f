// Ending the helper programs a test started.

/** Asks `child` to end and waits for it, a few seconds at most; one that already ended is left. */
export async function stopChild(child, graceMs = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((resolve) => {
    child.once("exit", resolve);
    setTimeout(resolve, graceMs);
  });
}
