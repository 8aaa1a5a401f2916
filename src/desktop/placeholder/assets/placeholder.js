// Stands in for the page until the interface is built; also the desktop layer's test page.
// It exercises each bridge path once: a command and its reply, a rejection, the event
// subscription and delivery, an image through qmasset, and the content security policy
// (an inline script must be refused). Every finding goes back as a command.
const channel = window.webkit?.messageHandlers?.qm;
const status = document.getElementById('status');

function call(cmd, args) {
  return channel.postMessage({ cmd, args });
}

document.addEventListener('securitypolicyviolation', (event) => {
  if (!channel) return;
  call('placeholder_csp_violation', {
    directive: event.effectiveDirective,
    blocked_uri: event.blockedURI,
  }).catch(() => {});
});

window.__QM_EVENT__ = (name, payload) => {
  call('placeholder_event_seen', { name, payload }).catch(() => {});
};

function probeImage(id) {
  const image = new Image();
  image.onload = () => call('placeholder_image', { width: image.naturalWidth, height: image.naturalHeight });
  image.onerror = () => call('placeholder_image', { error: true });
  image.src = `qmasset://localhost/${id}`;
}

// Malformed calls are refused by the bridge itself; leaving the page is refused by the window.
async function probeBridgeRefusals() {
  const refusal = (promise) => promise.then(() => null, (error) => error.message);
  const listen = await refusal(call('plugin:event|listen', {}));
  const message = await refusal(channel.postMessage(42));
  window.location.assign('https://example.invalid/');
  await new Promise((resolve) => { setTimeout(resolve, 200); });
  await call('placeholder_refusals', { listen, message, address: window.location.href });
}

function probeInlineScript() {
  const script = document.createElement('script');
  script.textContent = 'window.__qmInlineRan = true;';
  document.head.appendChild(script);
  // The violation event is queued; report after it has had its turn.
  setTimeout(() => {
    const root = document.getElementById('root');
    call('placeholder_probe_done', {
      inline_script_ran: window.__qmInlineRan === true,
      stylesheet_applied: getComputedStyle(root).display === 'flex',
    });
  }, 300);
}

async function start() {
  if (!channel) {
    status.textContent += ' (hors du lanceur)';
    return;
  }
  await call('plugin:event|listen', { event: 'placeholder-ping' });
  const reply = await call('placeholder_hello', { page: 'placeholder' });
  status.textContent = `Pont prêt : ${JSON.stringify(reply)}`;
  try {
    await call('placeholder_reject_me', {});
  } catch (error) {
    await call('placeholder_rejected', { message: error.message });
  }
  if (reply && reply.probe_bridge === true) await probeBridgeRefusals();
  if (reply && typeof reply.image_id === 'string') probeImage(reply.image_id);
  if (reply && reply.probe_csp === true) probeInlineScript();
  if (reply && Number.isInteger(reply.burst)) await burst(reply.burst);
}

// Many commands in flight at once: each must come back with its own answer.
async function burst(count) {
  const calls = [];
  for (let i = 0; i < count; i += 1) calls.push(call('placeholder_burst', { i }));
  const replies = await Promise.allSettled(calls);
  const matching = replies.filter((r, i) => r.status === 'fulfilled' && r.value && r.value.i === i).length;
  await call('placeholder_burst_done', { matching });
}

start();
