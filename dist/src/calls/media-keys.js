// The frame keys of calls and meetings, derived in the page from the secrets
// the engine hands over (a call's frame key, a meeting epoch's key). Every key
// is a non-extractable AES-GCM key; every intermediate byte array is zeroed
// as soon as its key is imported.

const text = new TextEncoder();
const V2_SALT = text.encode('qen-call-frame-v2');
// The format-1 frame layout's fixed key-derivation salt: peers that speak
// that layout derive their keys with it.
const FORMAT1_SALT = text.encode('LKFrameEncryptionKey');
const FORMAT1_ROUNDS = 100000;

export function decodeKeyText(b64) {
  const raw = atob(b64);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

async function hkdf(subtle, ikm, salt, info, length = 32) {
  const base = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, base, length * 8));
}

function join(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

async function importAes(subtle, bytes) {
  try {
    return await subtle.importKey('raw', bytes, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
  } finally {
    bytes.fill(0);
  }
}

// Format 1: PBKDF2-SHA-256 over the secret, 128 bits.
export async function format1Key(secret, subtle = crypto.subtle) {
  const base = await subtle.importKey('raw', secret, 'PBKDF2', false, ['deriveBits']);
  const bits = new Uint8Array(
    await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: FORMAT1_SALT, iterations: FORMAT1_ROUNDS }, base, 128),
  );
  return importAes(subtle, bits);
}

// One direction of a format-2 call: 0 the caller's frames, 1 the callee's.
export async function callSecretV2(frameKey, dir, callId, subtle = crypto.subtle) {
  if (!(frameKey instanceof Uint8Array) || frameKey.length !== 32) throw new Error('the call key is 32 bytes');
  const id = text.encode(typeof callId === 'string' ? callId : '');
  if (id.length < 1 || id.length > 255) throw new Error('the call id is 1..255 bytes');
  if (dir !== 0 && dir !== 1) throw new Error('dir is 0 (caller) or 1 (callee)');
  return hkdf(subtle, frameKey, V2_SALT, join(text.encode('1:1|'), Uint8Array.of(dir), id));
}

export async function meetingSlotSecret(meetingKey, epoch, slot, subtle = crypto.subtle) {
  const salt = Uint8Array.of(epoch & 0xff, (epoch >> 8) & 0xff);
  return hkdf(subtle, meetingKey, salt, text.encode(`corvane-media-m${slot}-v1`));
}

export async function groupSecretV2(slotSecret, epoch, slot, subtle = crypto.subtle) {
  if (!Number.isInteger(epoch) || epoch < 0 || epoch > 65535) throw new Error('epoch is a u16');
  if (!Number.isInteger(slot) || slot < 0 || slot > 255) throw new Error('slot is a u8');
  return hkdf(subtle, slotSecret, V2_SALT, join(text.encode('group|'), Uint8Array.of(epoch >> 8, epoch & 0xff, slot)));
}

// The key map of a one-to-one call: format 2 one key per direction, else one shared key.
export async function deriveCallKeys(call, subtle = crypto.subtle) {
  const frameKey = decodeKeyText(call.frame_key);
  try {
    if (call.fv === 2) {
      const caller = await callSecretV2(frameKey, 0, call.call_id, subtle);
      const callee = await callSecretV2(frameKey, 1, call.call_id, subtle);
      return { 0: await importAes(subtle, caller), 1: await importAes(subtle, callee) };
    }
    return { 0: await format1Key(frameKey, subtle) };
  } finally {
    frameKey.fill(0);
  }
}

// The key map of one meeting epoch, for all nine slots.
export async function deriveMeetingKeys(emk, epoch, format, subtle = crypto.subtle) {
  const meetingKey = decodeKeyText(emk);
  try {
    const slots = await Promise.all(
      Array.from({ length: 9 }, async (_, slot) => {
        const secret = await meetingSlotSecret(meetingKey, epoch, slot, subtle);
        if (format !== 2) {
          try {
            return await format1Key(secret, subtle);
          } finally {
            secret.fill(0);
          }
        }
        const group = await groupSecretV2(secret, epoch, slot, subtle);
        secret.fill(0);
        return importAes(subtle, group);
      }),
    );
    return Object.fromEntries(slots.map((key, slot) => [String(slot), key]));
  } finally {
    meetingKey.fill(0);
  }
}
