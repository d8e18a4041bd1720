'use strict';
// A stand-in object store for the tests, on one address like the real one:
// - every request's SigV4 signature, payload hash and Content-MD5 are
//   recomputed here from the wire, independently of the program's signer;
// - /minio/admin/v3/ is served here: users, canned policies, attach with
//   encrypted bodies (Argon2id or PBKDF2 keys, AES-256-GCM or
//   ChaCha20-Poly1305 fragments), decrypted and checked as the server would;
// - every other path goes to s3rver, an independent S3 implementation.
// /__test/ routes (unsigned) reset, configure faults, seed objects and
// report the admin state.
//
// node --openssl-legacy-provider server.js --port 9000 --access-key K --secret-key S --dir D
// (s3rver's continuation tokens use DES.) Prints "ready" when listening.

const crypto = require('crypto');
const http = require('http');
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');
const S3Object = require('s3rver/lib/models/object');
const { argon2id } = require('hash-wasm');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const ACCESS = args['access-key'];
const SECRET = args['secret-key'];
const E = crypto.createHash('sha256').update('').digest('hex');

// ---- SigV4, recomputed as the server does ----
const unreserved = /[A-Za-z0-9\-_.~]/;
function enc(s, keepSlash) {
  let out = '';
  for (const b of Buffer.from(s, 'utf8')) {
    const c = String.fromCharCode(b);
    if (b < 0x80 && (unreserved.test(c) || (keepSlash && c === '/'))) out += c;
    else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}
function formDecode(s) {
  return decodeURIComponent(s.replace(/\+/g, ' '));
}
function canonicalQuery(raw) {
  if (!raw) return '';
  const pairs = raw.split('&').filter(Boolean).map(p => {
    const i = p.indexOf('=');
    const k = i < 0 ? p : p.slice(0, i);
    const v = i < 0 ? '' : p.slice(i + 1);
    return [enc(formDecode(k), false), enc(formDecode(v), false)];
  });
  pairs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  return pairs.map(([k, v]) => `${k}=${v}`).join('&');
}
function hmac(key, data) {
  return crypto.createHmac('sha256', key).update(data).digest();
}
function trimAll(v) {
  return String(v).trim().replace(/\s+/g, ' ');
}

// Returns null when the request is properly signed, else the reason.
function checkSignature(req, body) {
  const auth = req.headers['authorization'] || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]*)\/s3\/aws4_request, SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return ['AccessDenied', 'malformed or missing Authorization: ' + auth];
  const [, ak, day, region, signedList, given] = m;
  if (ak !== ACCESS) return ['InvalidAccessKeyId', 'unknown access key ' + ak];
  const signed = signedList.split(';');
  if (!signed.includes('host')) return ['AccessDenied', 'host not signed'];
  for (const h of Object.keys(req.headers)) {
    if (!['authorization', 'content-length', 'user-agent', 'accept-encoding', 'connection'].includes(h) && !signed.includes(h))
      return ['AccessDenied', 'header not signed: ' + h];
  }
  const date = req.headers['x-amz-date'] || '';
  if (!date.startsWith(day)) return ['AccessDenied', 'date does not match scope'];
  const t = Date.parse(date.replace(/^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/, '$1-$2-$3T$4:$5:$6Z'));
  if (!(Math.abs(Date.now() - t) < 15 * 60 * 1000)) return ['RequestTimeTooSkewed', 'request time too skewed'];
  const payload = req.headers['x-amz-content-sha256'];
  if (!payload) return ['AccessDenied', 'missing x-amz-content-sha256'];
  if (payload !== 'UNSIGNED-PAYLOAD' && payload !== crypto.createHash('sha256').update(body).digest('hex'))
    return ['XAmzContentSHA256Mismatch', 'payload hash mismatch'];
  if ('content-md5' in req.headers && req.headers['content-md5'] !== crypto.createHash('md5').update(body).digest('base64'))
    return ['BadDigest', 'Content-MD5 mismatch'];
  const [rawPath, rawQuery] = req.url.split(/\?(.*)/s);
  if (rawPath !== enc(decodeURIComponent(rawPath), true)) return ['AccessDenied', 'path not in canonical form: ' + rawPath];
  if ((rawQuery || '') !== canonicalQuery(rawQuery)) return ['AccessDenied', 'query not in canonical form: ' + rawQuery];
  const canonical = [
    req.method,
    enc(decodeURIComponent(rawPath), true),
    canonicalQuery(rawQuery),
    signed.map(h => `${h}:${trimAll(req.headers[h] || '')}\n`).join(''),
    signedList,
    payload,
  ].join('\n');
  const scope = `${day}/${region}/s3/aws4_request`;
  const sts = ['AWS4-HMAC-SHA256', date, scope, crypto.createHash('sha256').update(canonical).digest('hex')].join('\n');
  let key = hmac('AWS4' + SECRET, day);
  for (const part of [region, 's3', 'aws4_request']) key = hmac(key, part);
  if (hmac(key, sts).toString('hex') !== given) return ['SignatureDoesNotMatch', 'signature mismatch'];
  return null;
}

// ---- Encrypted admin bodies ----
async function deriveKey(id, password, salt) {
  if (id === 2) return crypto.pbkdf2Sync(Buffer.from(password), salt, 8192, 32, 'sha256');
  const hex = await argon2id({ password, salt, parallelism: 4, iterations: 1, memorySize: 65536, hashLength: 32, outputType: 'hex' });
  return Buffer.from(hex, 'hex');
}
function aead(id, key, nonce, decrypt) {
  const name = id === 1 ? 'chacha20-poly1305' : 'aes-256-gcm';
  return decrypt ? crypto.createDecipheriv(name, key, nonce, { authTagLength: 16 }) : crypto.createCipheriv(name, key, nonce, { authTagLength: 16 });
}
function seal(id, key, nonce, data, ad) {
  const c = aead(id, key, nonce, false);
  c.setAAD(ad);
  return Buffer.concat([c.update(data), c.final(), c.getAuthTag()]);
}
function open(id, key, nonce, data, ad) {
  if (data.length < 16) throw new Error('fragment too short');
  const d = aead(id, key, nonce, true);
  d.setAAD(ad);
  d.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]);
}
function seqNonce(n8, i) {
  const b = Buffer.alloc(12);
  n8.copy(b, 0);
  b.writeUInt32LE(i, 8);
  return b;
}
async function decryptData(password, data) {
  if (data.length < 41) throw new Error('unexpected header');
  const salt = data.subarray(0, 32), id = data[32], n8 = data.subarray(33, 41);
  if (id > 2) throw new Error('invalid encryption algorithm ID');
  const key = await deriveKey(id, password, salt);
  const t0 = seal(id, key, seqNonce(n8, 0), Buffer.alloc(0), Buffer.alloc(0));
  let rest = data.subarray(41), i = 1;
  const parts = [];
  while (rest.length > 16400) {
    parts.push(open(id, key, seqNonce(n8, i++), rest.subarray(0, 16400), Buffer.concat([Buffer.from([0]), t0])));
    rest = rest.subarray(16400);
  }
  parts.push(open(id, key, seqNonce(n8, i), rest, Buffer.concat([Buffer.from([0x80]), t0])));
  return Buffer.concat(parts);
}
async function encryptData(password, plain, id) {
  const salt = crypto.randomBytes(32), n8 = crypto.randomBytes(8);
  const key = await deriveKey(id, password, salt);
  const t0 = seal(id, key, seqNonce(n8, 0), Buffer.alloc(0), Buffer.alloc(0));
  const parts = [salt, Buffer.from([id]), n8];
  let i = 1, pos = 0;
  do {
    const n = Math.min(16384, plain.length - pos);
    const last = pos + n === plain.length;
    parts.push(seal(id, key, seqNonce(n8, i++), plain.subarray(pos, pos + n), Buffer.concat([Buffer.from([last ? 0x80 : 0]), t0])));
    pos += n;
  } while (pos < plain.length);
  return Buffer.concat(parts);
}

// ---- Admin API ----
let admin, flags;
function resetAdmin() {
  admin = { users: {}, policies: {}, mappings: {} };
  // attach: "current" (encrypted 200), "legacy" (201, 409 when attached), "absent" (426)
  flags = { attach: 'current', replyCipher: 0, failRemoveUser: false, failRemovePolicy: false };
}
resetAdmin();

function adminFail(res, status, code, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ Code: code, Message: message, Resource: '', RequestId: '1', HostId: '1' }) + '\n');
}
function exactKeys(obj, keys) {
  return obj && typeof obj === 'object' && JSON.stringify(Object.keys(obj)) === JSON.stringify(keys);
}

async function handleAdmin(req, res, body, op, q) {
  const is = (method, name, params) =>
    req.method === method && op === name && JSON.stringify([...q.keys()].sort()) === JSON.stringify(params);
  if (is('PUT', 'add-user', ['accessKey'])) {
    let doc;
    try {
      doc = JSON.parse((await decryptData(SECRET, body)).toString());
    } catch (e) {
      return adminFail(res, 400, 'XMinioAdminConfigBadJSON', 'JSON configuration provided is of incorrect format');
    }
    if (!exactKeys(doc, ['secretKey', 'status']) || doc.status !== 'enabled' || doc.secretKey.length < 8)
      return adminFail(res, 400, 'XMinioAdminInvalidSecretKey', 'unexpected add-user document');
    const ak = q.get('accessKey');
    if (ak === ACCESS) return adminFail(res, 403, 'XMinioInvalidIAMCredentials', 'The security token included in the request is invalid');
    if (ak.length < 3 || /[=,]/.test(ak)) return adminFail(res, 400, 'XMinioAdminInvalidAccessKey', 'invalid access key');
    admin.users[ak] = doc;
    return res.end();
  }
  if (is('GET', 'user-info', ['accessKey'])) {
    const user = admin.users[q.get('accessKey')];
    if (!user) return adminFail(res, 404, 'XMinioAdminNoSuchUser', 'The specified user does not exist. (Specified user does not exist)');
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify({ policyName: (admin.mappings[q.get('accessKey')] || []).join(','), status: user.status }));
  }
  if (is('GET', 'info-canned-policy', ['name'])) {
    const policy = admin.policies[q.get('name')];
    if (policy === undefined) return adminFail(res, 404, 'XMinioAdminNoSuchPolicy', 'The canned policy does not exist.');
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(policy);
  }
  if (is('DELETE', 'remove-user', ['accessKey'])) {
    const ak = q.get('accessKey');
    if (flags.failRemoveUser) return adminFail(res, 403, 'XMinioIAMActionNotAllowed', 'Specified action is not allowed');
    if (!admin.users[ak]) return adminFail(res, 404, 'XMinioAdminNoSuchUser', 'The specified user does not exist. (Specified user does not exist)');
    delete admin.users[ak];
    delete admin.mappings[ak];
    return res.end();
  }
  if (is('PUT', 'add-canned-policy', ['name'])) {
    if (!body.length) return adminFail(res, 411, 'MissingContentLength', 'You must provide the Content-Length HTTP header.');
    try {
      const doc = JSON.parse(body.toString());
      if (!doc.Version) return adminFail(res, 400, 'MalformedPolicy', 'empty Version');
    } catch (e) {
      return adminFail(res, 400, 'XMinioMalformedIAMPolicy', 'policy does not parse');
    }
    admin.policies[q.get('name')] = body.toString();
    return res.end();
  }
  if (is('DELETE', 'remove-canned-policy', ['name'])) {
    const name = q.get('name');
    if (flags.failRemovePolicy) return adminFail(res, 500, 'InternalError', 'We encountered an internal error, please try again.');
    if (Object.values(admin.mappings).some(ps => ps.includes(name)))
      return adminFail(res, 400, 'XMinioIAMPolicyInUse', 'The policy cannot be removed, as it is in use');
    delete admin.policies[name];
    return res.end();
  }
  if (req.method === 'POST' && op === 'idp/builtin/policy/attach' && [...q.keys()].length === 0) {
    if (flags.attach === 'absent') return adminFail(res, 426, 'XMinioAdminVersionMismatch', 'This admin API is not supported');
    if (req.headers['content-type'] !== 'application/octet-stream') return adminFail(res, 400, 'BadRequest', 'wrong Content-Type');
    let doc;
    try {
      doc = JSON.parse((await decryptData(SECRET, body)).toString());
    } catch (e) {
      return adminFail(res, 500, 'InternalError', 'cannot decrypt: ' + e.message);
    }
    if (!exactKeys(doc, ['policies', 'user'])) return adminFail(res, 400, 'XMinioAdminInvalidArgument', 'unexpected attach document');
    if (!admin.users[doc.user]) return adminFail(res, 404, 'XMinioAdminNoSuchUser', 'The specified user does not exist.');
    for (const p of doc.policies) if (!(p in admin.policies)) return adminFail(res, 404, 'XMinioAdminNoSuchPolicy', 'The canned policy does not exist.');
    const have = admin.mappings[doc.user] || [];
    const added = doc.policies.filter(p => !have.includes(p));
    if (!added.length) {
      if (flags.attach === 'legacy') return adminFail(res, 409, 'XMinioPolicyAlreadyAttached', 'The specified policy is already attached.');
      return adminFail(res, 400, 'XMinioAdminPolicyChangeAlreadyApplied', 'The specified policy change is already in effect.');
    }
    admin.mappings[doc.user] = have.concat(added);
    if (flags.attach === 'legacy') {
      res.writeHead(201);
      return res.end();
    }
    const reply = Buffer.from(JSON.stringify({ policiesAttached: added, updatedAt: new Date().toISOString() }));
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(await encryptData(SECRET, reply, flags.replyCipher));
  }
  if (is('PUT', 'set-user-or-group-policy', ['isGroup', 'policyName', 'userOrGroup'])) {
    const user = q.get('userOrGroup');
    if (q.get('isGroup') !== 'false') return adminFail(res, 400, 'XMinioAdminInvalidArgument', 'groups are not expected');
    if (!admin.users[user]) return adminFail(res, 404, 'XMinioAdminNoSuchUser', 'The specified user does not exist.');
    const names = q.get('policyName').split(',').filter(Boolean);
    for (const p of names) if (!(p in admin.policies)) return adminFail(res, 404, 'XMinioAdminNoSuchPolicy', 'The canned policy does not exist.');
    admin.mappings[user] = names;
    return res.end();
  }
  return adminFail(res, 426, 'XMinioAdminVersionMismatch', `unexpected admin call ${req.method} ${req.url}`);
}

// ---- Front ----
async function main() {
  const s3 = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: args.dir });
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(ACCESS, SECRET);
  // s3rver deletes a multi-delete's keys concurrently, and each deletion
  // prunes empty directories, racing the others in the same directory; one
  // at a time keeps its answers honest.
  const deleteOne = s3.store.deleteObject.bind(s3.store);
  let deletions = Promise.resolve();
  s3.store.deleteObject = (bucket, key) => (deletions = deletions.then(() => deleteOne(bucket, key), () => deleteOne(bucket, key)));
  const inner = (await s3.run()).port;

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', () => serve(req, res, Buffer.concat(chunks)).catch(e => {
      res.writeHead(500);
      res.end(String(e && e.stack));
    }));
  });

  async function serve(req, res, body) {
    const url = new URL(req.url, 'http://x');
    if (url.pathname.startsWith('/__test/')) return control(req, res, body, url);
    const bad = checkSignature(req, body);
    if (bad) {
      res.writeHead(403, { 'Content-Type': 'application/xml' });
      return res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${bad[0]}</Code><Message>${bad[1]}</Message></Error>`);
    }
    if (url.pathname.startsWith('/minio/admin/v3/')) {
      const q = new URLSearchParams(url.search);
      return handleAdmin(req, res, body, url.pathname.slice('/minio/admin/v3/'.length), q);
    }
    if (req.method === 'POST' && url.searchParams.has('delete')) {
      const n = (body.toString().match(/<Object>/g) || []).length;
      if (!req.headers['content-md5']) return s3fail(res, 400, 'MissingContentMD5', 'Missing required header for this request: Content-Md5');
      if (n < 1 || n > 1000) return s3fail(res, 400, 'MalformedXML', 'The XML you provided was not well-formed');
    }
    const proxied = http.request({ host: '127.0.0.1', port: inner, method: req.method, path: req.url, headers: req.headers }, up => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    proxied.on('error', e => s3fail(res, 502, 'BadGateway', e.message));
    proxied.end(body);
  }

  function s3fail(res, status, code, message) {
    res.writeHead(status, { 'Content-Type': 'application/xml' });
    res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`);
  }

  async function control(req, res, body, url) {
    const what = url.pathname.slice('/__test/'.length);
    if (what === 'reset') {
      resetAdmin();
      s3.reset();
    } else if (what === 'flags') {
      Object.assign(flags, JSON.parse(body.toString() || '{}'));
    } else if (what === 'seed') {
      const bucket = url.searchParams.get('bucket');
      const count = Number(url.searchParams.get('count'));
      const prefix = url.searchParams.get('prefix') || '';
      for (let i = 0; i < count; ++i) {
        const key = `${prefix}${String(i).padStart(5, '0')}`;
        await s3.store.putObject(new S3Object(bucket, key, Buffer.from('x'), { 'content-length': '1' }));
      }
    } else if (what !== 'state') {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(admin));
  }

  server.listen(Number(args.port), '127.0.0.1', () => console.log('ready'));
}

main().catch(e => {
  console.error(e);
  process.exit(1);
});
