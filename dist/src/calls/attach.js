// Hands one RTP sender's or receiver's encoded frames to a frame worker:
// through a script transform where the web engine has one, else through the
// encoded streams (the peer connection must then have been made with
// `encodedInsertableStreams`).

export const CALL_MEDIA_REFUSAL = 'this browser engine cannot encrypt call media';
export const MEETING_MEDIA_REFUSAL = 'this browser engine cannot encrypt meeting media';

export function attachFrameTransform(endpoint, worker, options, { meeting = false, ScriptTransform = globalThis.RTCRtpScriptTransform } = {}) {
  if (typeof ScriptTransform === 'function') {
    endpoint.transform = new ScriptTransform(worker, options);
    return;
  }
  if (typeof endpoint.createEncodedStreams === 'function') {
    const { readable, writable } = endpoint.createEncodedStreams();
    worker.postMessage({ type: 'stream', readable, writable, ...options }, [readable, writable]);
    return;
  }
  throw new Error(meeting ? MEETING_MEDIA_REFUSAL : CALL_MEDIA_REFUSAL);
}
