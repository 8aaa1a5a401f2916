// Pointer clicks as a person makes them. A control ignores pointer clicks for a double click's
// interval after it appeared or acted (one intention, one action): a scripted click on a control
// just drawn waits as long as a person takes to aim at it.

export const AIM_MS = 600;

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** Waits for the control, gives the time to aim, then clicks (options as Playwright's click). */
export async function clickAimed(locator, options) {
  await locator.waitFor();
  await pause(AIM_MS);
  await locator.click(options);
}
