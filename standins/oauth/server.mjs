// The OAuth2 authorization server the tests run: oidc-provider with the client-credentials grant,
// issuing RS256-signed JWT access tokens whose `aud` is the `audience` form field, as the
// identity services in front of the engine's gateways do.
//
// Its settings come as one JSON line on standard input (so client secrets never show in a
// process listing), which stays open: the server ends when it closes.
//   {"port": 0, "admin_port": 0, "token_ttl_s": 300, "keys_file": "...",
//    "clients": [{"id": "...", "secret": "..."}], "tls_cert": "...", "tls_key": "..."}
// port 0: any free port. keys_file: the signing key as a private JWK; made (mode 0600) when
// missing, read when present, so a restarted server keeps its key as a real one does.
// tls_cert/tls_key (PEM files, optional): serve https instead of http.
//
// Prints "listening issuer=<url> admin=127.0.0.1:<port>" on standard output once both listen.
// The admin side (plain http on 127.0.0.1, for tests):
//   POST /client-secret {"id": "...", "secret": "..."}  changes a client's secret (404: unknown)
//   GET  /token-requests                         {"<outcome>": count}: "ok" or the OAuth error code
// Never logs a secret or a token.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

import Provider, { errors } from 'oidc-provider';

// Caps what the admin side reads from a request.
const kAdminBodyCap = 64 * 1024;
// Audiences travel as resource indicators inside the provider, which must be absolute URIs.
const kAudiencePrefix = 'urn:marlit:audience:';

// The settings are the first line of standard input. The launcher keeps its end open while it
// wants the server: its end closing (the launcher stopped or died) ends the server.
function readSettings() {
  return new Promise((resolve, reject) => {
    let text = '';
    let settled = false;
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', (chunk) => {
      if (settled) return;
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline >= 0) {
        settled = true;
        resolve(text.slice(0, newline));
      } else if (text.length > kAdminBodyCap) {
        settled = true;
        reject(new Error('settings too large'));
      }
    });
    process.stdin.on('end', () => {
      if (!settled) reject(new Error('no settings'));
      process.exit(0);
    });
    process.stdin.on('error', () => process.exit(0));
  });
}

function signingKey(file) {
  if (file && fs.existsSync(file)) return JSON.parse(fs.readFileSync(file, 'utf8'));
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = {
    ...privateKey.export({ format: 'jwk' }),
    kid: crypto.randomBytes(8).toString('hex'),
    use: 'sig',
    alg: 'RS256',
  };
  if (file) fs.writeFileSync(file, JSON.stringify(jwk), { mode: 0o600 });
  return jwk;
}

// Stored artefacts in memory; clients come from the table the admin side changes, so a new
// secret holds from the next request on.
function adapterFor(clients) {
  const kCap = 1000;
  return class Adapter {
    constructor(name) {
      this.name = name;
      this.store = new Map();
    }

    async upsert(id, payload) {
      if (this.store.size >= kCap) this.store.delete(this.store.keys().next().value);
      this.store.set(id, payload);
    }

    async find(id) {
      if (this.name !== 'Client') return this.store.get(id);
      const secret = clients.get(id);
      if (secret === undefined) return undefined;
      return {
        client_id: id,
        client_secret: secret,
        grant_types: ['client_credentials'],
        response_types: [],
        redirect_uris: [],
        token_endpoint_auth_method: 'client_secret_post',
      };
    }

    async findByUserCode() { return undefined; }

    async findByUid() { return undefined; }

    async consume(id) {
      const payload = this.store.get(id);
      if (payload) payload.consumed = Math.floor(Date.now() / 1000);
    }

    async destroy(id) { this.store.delete(id); }

    async revokeByGrantId() {}
  };
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

function reply(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(body === undefined ? '' : JSON.stringify(body));
}

function adminHandler(clients, counts) {
  return (req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > kAdminBodyCap) {
        reply(res, 413, { error: 'body too large' });
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (req.method === 'POST' && url.pathname === '/client-secret') {
        let body;
        try {
          body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        } catch {
          reply(res, 400, { error: 'the body must be JSON' });
          return;
        }
        if (typeof body?.secret !== 'string' || body.secret === '' || typeof body.id !== 'string') {
          reply(res, 400, { error: 'expected "id" and a non-empty "secret"' });
          return;
        }
        const { id } = body;
        if (!clients.has(id)) {
          reply(res, 404, { error: 'unknown client' });
          return;
        }
        clients.set(id, body.secret);
        reply(res, 204);
      } else if (req.method === 'GET' && url.pathname === '/token-requests') {
        reply(res, 200, Object.fromEntries(counts));
      } else {
        reply(res, 404, { error: 'not found' });
      }
    });
  };
}

async function main() {
  const settings = JSON.parse(await readSettings());
  const clients = new Map((settings.clients ?? []).map((c) => [String(c.id), String(c.secret)]));
  const ttl = Number(settings.token_ttl_s ?? 300);
  if (!Number.isInteger(ttl) || ttl <= 0) throw new Error('token_ttl_s must be a positive integer');
  const tls = Boolean(settings.tls_cert && settings.tls_key);

  // The port is known only once bound, and the issuer names it: bind first, route later.
  let route = (_req, res) => reply(res, 503, { error: 'starting' });
  const server = tls
    ? https.createServer({ cert: fs.readFileSync(settings.tls_cert), key: fs.readFileSync(settings.tls_key) },
      (req, res) => route(req, res))
    : http.createServer((req, res) => route(req, res));
  const port = await listen(server, Number(settings.port ?? 0));
  const issuer = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;

  const provider = new Provider(issuer, {
    adapter: adapterFor(clients),
    jwks: { keys: [signingKey(settings.keys_file)] },
    features: {
      clientCredentials: { enabled: true },
      introspection: { enabled: false },
      revocation: { enabled: false },
      devInteractions: { enabled: false },
      resourceIndicators: {
        enabled: true,
        // The engine's clients name the audience in a form field of their own, not as a resource;
        // the provider's own parameters do not include it at the token endpoint.
        async defaultResource(ctx) {
          const audience = ctx.oidc.body?.audience;
          if (typeof audience !== 'string' || audience === '') {
            throw new errors.InvalidRequest('missing required parameter \'audience\'');
          }
          return kAudiencePrefix + encodeURIComponent(audience);
        },
        async getResourceServerInfo(ctx, indicator) {
          if (!indicator.startsWith(kAudiencePrefix)) {
            throw new errors.InvalidTarget('unknown resource');
          }
          return {
            audience: decodeURIComponent(indicator.slice(kAudiencePrefix.length)),
            scope: ctx.oidc.params.scope ?? '',
            accessTokenFormat: 'jwt',
            accessTokenTTL: ttl,
            jwt: { sign: { alg: 'RS256' } },
          };
        },
        useGrantedResource: () => true,
      },
    },
    ttl: { ClientCredentials: ttl, AccessToken: ttl },
    // No user sessions here; keys of this run only.
    cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
    enabledJWA: { requestObjectSigningAlgValues: ['RS256'] },
  });

  const counts = new Map();
  const count = (outcome) => counts.set(outcome, (counts.get(outcome) ?? 0) + 1);
  provider.on('grant.success', () => count('ok'));
  provider.on('grant.error', (_ctx, err) => count(err?.error ?? 'error'));
  provider.on('server_error', (ctx) => {
    if (ctx?.oidc?.route === 'token') count('server_error');
  });
  route = provider.callback();

  const admin = http.createServer(adminHandler(clients, counts));
  const adminPort = await listen(admin, Number(settings.admin_port ?? 0));
  process.stdout.write(`listening issuer=${issuer} admin=127.0.0.1:${adminPort}\n`);
}

for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));

main().catch((err) => {
  process.stderr.write(`oauth server: ${err.message}\n`);
  process.exit(1);
});
