// Client for the orvex-strov server in the browser: an ES module with no
// dependencies, to import as it is.
//
//     import { OrvexClient } from "./orvex.js";
//     const orvex = new OrvexClient();
//     const reply = await orvex.login("ada", "correct horse");
//     if (reply.ok) console.log("signed in as", reply.body.user);
//
// Two ways to hold the session. By default the browser keeps the session
// cookie, which scripts never see; the page then comes from the same origin
// as /api/ (one site, or a proxy in front of the server), or from a sibling
// origin of the same site that the server lists in STROV_ALLOWED_ORIGINS
// (then pass the API's origin as baseUrl). With `token: true` the kit asks
// for the session token in the reply instead, keeps it (in memory, or in the
// store the game hands it) and sends it as `Authorization: Bearer`, with no
// cookie at all: that works from a page of any site the server allows.

/** The most a world may take, in bytes of UTF-8; the server reads no further. */
export const MAX_WORLD_BYTES = 4194304;

/**
 * What every call resolves to; no call rejects.
 * @template [T=unknown]
 * @typedef {object} OrvexResult
 * @property {number} status HTTP status, or 0 when no reply came (refused
 *   here before sending, or the network failed)
 * @property {boolean} ok status is 200 and the reply was JSON
 * @property {T | null} body the decoded reply (the world itself for
 *   loadWorld), or null when not ok
 * @property {string} text the reply body as it came
 * @property {string} error "" when ok; otherwise the server's message, or
 *   "HTTP <status>" for a reply that is not the server's own (a proxy's page),
 *   or this module's own when status is 0
 * @property {number} retry_after on a 429 or a 503, the seconds to wait
 *   before trying again (the reply's Retry-After, 1 when it named none or
 *   the browser hid it); 0 on every other result
 */

/**
 * What the world calls resolve to: an OrvexResult with the world's version.
 * @template [T=unknown]
 * @typedef {OrvexResult<T> & OrvexVersioned} OrvexWorldResult
 */

/**
 * @typedef {object} OrvexVersioned
 * @property {string} version the stored world's version (the ETag as the
 *   server sent it) after a 200 or a 304; "" otherwise
 * @property {boolean} unchanged a 304: the world is still the one of
 *   `ifNoneMatch`, and no body came
 * @property {boolean} conflict a 412: the world changed since the version
 *   given in `ifMatch`, and nothing was saved
 */

/** @typedef {{ user: string }} OrvexUser */
/** @typedef {{ bytes: number, ok: true }} OrvexSaved */

/**
 * Where a token-mode client keeps its token between visits: `get()` gives
 * the token kept ("" or null for none), `set(token)` keeps one ("" to
 * forget it). Either may throw (a full or forbidden storage); the kit then
 * goes on with the token it holds in memory.
 * @typedef {object} OrvexTokenStore
 * @property {() => string | null | undefined} get
 * @property {(token: string) => void} set
 */

/**
 * @typedef {object} OrvexClientOptions
 * @property {string} [baseUrl] prefix of every path, "" (this origin) by
 *   default. In cookie mode another origin works only if it is of the page's
 *   own site and the server lists the page's origin; in token mode any
 *   origin the server allows
 * @property {boolean} [token] token mode: the session token comes in the
 *   reply body and goes back as `Authorization: Bearer`; no cookie is sent
 *   or kept
 * @property {OrvexTokenStore} [tokenStore] where token mode keeps the token;
 *   without one it lives in this object only, and a reload signs out
 */

/**
 * @typedef {object} OrvexLoadOptions
 * @property {string} [ifNoneMatch] a version this page holds: if the world
 *   is still that one, the reply is a 304 without the world (`unchanged`)
 */

/**
 * @typedef {object} OrvexSaveOptions
 * @property {string} [ifMatch] the version this save replaces: if the world
 *   stored is another one, nothing is saved and the reply is a 412
 *   (`conflict`); "*" saves over any stored world but not where none is
 */

export class OrvexClient {
  /** The token of token mode when no store is given, or the store failed. */
  #token = '';
  /** @type {OrvexTokenStore | null} */
  #store;

  /** @param {OrvexClientOptions} [options] */
  constructor(options = {}) {
    /** @readonly */
    this.baseUrl = options.baseUrl ?? '';
    /** @readonly */
    this.tokenMode = options.token === true || options.tokenStore !== undefined;
    this.#store = options.tokenStore ?? null;
  }

  /**
   * Token mode: whether the kit holds a token (the server may still have
   * ended its session: me() tells). Always false in cookie mode, where
   * the browser keeps the session out of the page's reach.
   */
  hasToken() {
    return this.#currentToken() !== '';
  }

  /**
   * Creates the account and signs in as it.
   * @param {string} user
   * @param {string} pass
   * @returns {Promise<OrvexResult<OrvexUser>>}
   */
  signup(user, pass) {
    return this.#signIn('/api/signup', user, pass);
  }

  /**
   * @param {string} user
   * @param {string} pass
   * @returns {Promise<OrvexResult<OrvexUser>>}
   */
  login(user, pass) {
    return this.#signIn('/api/login', user, pass);
  }

  /**
   * Ends this session on the server; in token mode the kit forgets the
   * token whatever the reply.
   * @returns {Promise<OrvexResult<{ ok: true }>>}
   */
  async logout() {
    const result = await this.#call('POST', '/api/logout');
    this.#keepToken('');
    return result;
  }

  /** @returns {Promise<OrvexResult<OrvexUser>>} */
  me() {
    return this.#call('GET', '/api/me');
  }

  /**
   * Changes the account's password. Every other session of the account
   * ends (other devices sign in again); this one stays.
   * @param {string} pass the current password
   * @param {string} newPass
   * @returns {Promise<OrvexResult<{ ok: true }>>}
   */
  changePassword(pass, newPass) {
    return this.#call('POST', '/api/password', JSON.stringify({ pass, new: newPass }));
  }

  /**
   * Ends every session of the account, this one included.
   * @returns {Promise<OrvexResult<{ ok: true }>>}
   */
  async logoutAll() {
    const result = await this.#call('POST', '/api/logout-all');
    if (result.ok) this.#keepToken('');
    return result;
  }

  /**
   * Deletes the account for good: its world and every session go with it,
   * and the name is free again.
   * @param {string} pass the current password
   * @returns {Promise<OrvexResult<{ ok: true }>>}
   */
  async deleteAccount(pass) {
    const result = await this.#call('POST', '/api/account/delete', JSON.stringify({ pass }));
    if (result.ok) this.#keepToken('');
    return result;
  }

  /**
   * The saved world: decoded in `body`, exactly as saved in `text`, its
   * version in `version`.
   * @template [T=unknown]
   * @param {OrvexLoadOptions} [options]
   * @returns {Promise<OrvexWorldResult<T>>}
   */
  loadWorld(options = {}) {
    const ifNoneMatch = optionalVersion(options.ifNoneMatch);
    if (ifNoneMatch === null) return Promise.resolve(versioned(refused(badVersion('ifNoneMatch')), null));
    // A header set here keeps the browser's cache out of the way, so a 304
    // comes back as it is.
    const headers = ifNoneMatch === '' ? {} : { 'If-None-Match': ifNoneMatch };
    return this.#callWorld('GET', undefined, headers, ifNoneMatch);
  }

  /**
   * Saves an object or an array as JSON (JSON.stringify's rules apply).
   * @param {object} world
   * @param {OrvexSaveOptions} [options]
   * @returns {Promise<OrvexWorldResult<OrvexSaved>>}
   */
  saveWorld(world, options = {}) {
    if (typeof world !== 'object' || world === null) {
      return Promise.resolve(
        versioned(refused('saveWorld takes an object or an array; use saveWorldText for other JSON'), null),
      );
    }
    return this.saveWorldText(JSON.stringify(world), options);
  }

  /**
   * Saves `json` as it is, byte for byte. Over MAX_WORLD_BYTES it is refused
   * without a request.
   * @param {string} json
   * @param {OrvexSaveOptions} [options]
   * @returns {Promise<OrvexWorldResult<OrvexSaved>>}
   */
  saveWorldText(json, options = {}) {
    const ifMatch = optionalVersion(options.ifMatch);
    if (ifMatch === null) return Promise.resolve(versioned(refused(badVersion('ifMatch')), null));
    const bytes = new TextEncoder().encode(json).length;
    if (bytes > MAX_WORLD_BYTES) {
      return Promise.resolve(
        versioned(refused(`world is ${bytes} bytes; the server takes at most ${MAX_WORLD_BYTES}`), null),
      );
    }
    const headers = { 'Content-Type': 'application/json' };
    if (ifMatch !== '') headers['If-Match'] = ifMatch;
    return this.#callWorld('PUT', json, headers, '');
  }

  /**
   * @param {string} method
   * @param {string | undefined} body
   * @param {Record<string, string>} headers
   * @param {string} heldVersion the version a 304 confirms
   * @returns {Promise<OrvexWorldResult<any>>}
   */
  async #callWorld(method, body, headers, heldVersion) {
    const { result, response } = await this.#send(method, '/api/world', body, headers);
    if (response === null) return versioned(result, null);
    if (response.status === 304) {
      const version = response.headers.get('ETag') ?? heldVersion;
      return { status: 304, ok: false, body: null, text: result.text, error: '', retry_after: 0, version, unchanged: true, conflict: false };
    }
    return versioned(result, response);
  }

  /**
   * Signup or login. In token mode the token comes in the body: the kit
   * keeps it and hands the game `{ user }` alone, in `body` and in `text`,
   * so that logging a result never logs the token.
   * @param {string} path
   * @param {string} user
   * @param {string} pass
   * @returns {Promise<OrvexResult<OrvexUser>>}
   */
  async #signIn(path, user, pass) {
    if (!this.tokenMode) return this.#call('POST', path, JSON.stringify({ user, pass }));
    const result = await this.#call('POST', path, JSON.stringify({ user, pass, token: true }));
    if (!result.ok) return result;
    const { token, ...rest } = result.body ?? {};
    // A server that does not know token mode answers with a cookie, which
    // a call without credentials drops: say so rather than seem signed in.
    if (!isSessionToken(token)) {
      return { ...result, ok: false, body: null, text: '', error: 'the server sent no session token (it may not offer token mode)' };
    }
    this.#keepToken(token);
    return { ...result, body: rest, text: JSON.stringify(rest) };
  }

  /** The token to send: the store's when it has a valid one, else memory's. */
  #currentToken() {
    if (!this.tokenMode) return '';
    if (this.#store !== null) {
      try {
        const kept = this.#store.get();
        // Nothing else may reach the header: a stale or damaged entry is
        // no token.
        if (isSessionToken(kept)) return kept;
        if (kept === '' || kept === null || kept === undefined) return '';
      } catch {
        // fall back to memory
      }
    }
    return this.#token;
  }

  /** @param {string} token "" to forget */
  #keepToken(token) {
    if (!this.tokenMode) return;
    this.#token = token;
    if (this.#store === null) return;
    try {
      this.#store.set(token);
    } catch {
      // kept in memory only
    }
  }

  /**
   * @param {string} method
   * @param {string} path
   * @param {string} [body]
   * @returns {Promise<OrvexResult<any>>}
   */
  async #call(method, path, body) {
    const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
    return (await this.#send(method, path, body, headers)).result;
  }

  /**
   * @param {string} method
   * @param {string} path
   * @param {string | undefined} body
   * @param {Record<string, string>} headers
   * @returns {Promise<{ result: OrvexResult<any>, response: Response | null }>}
   */
  async #send(method, path, body, headers) {
    const token = this.#currentToken();
    const sent = token === '' ? headers : { ...headers, Authorization: `Bearer ${token}` };
    let response;
    let text;
    try {
      response = await fetch(this.baseUrl + path, {
        method,
        // Cookie mode: the cookie goes to the API's origin whether it is the
        // page's own or a sibling one; the browser keeps it from other sites
        // itself. Token mode: no cookie either way, so no other page's
        // session can ride along and a cookie set by mistake is dropped.
        credentials: this.tokenMode ? 'omit' : 'include',
        headers: sent,
        body,
      });
      text = await response.text();
    } catch (error) {
      return { result: refused(`no reply: ${error instanceof Error ? error.message : String(error)}`), response: null };
    }
    const result = decoded(response.status, text, response.headers.get('Content-Type') ?? '');
    if (result.status === 429 || result.status === 503) {
      result.retry_after = retryAfterSeconds(response.headers.get('Retry-After'));
    }
    // The server no longer knows this token (logged out elsewhere, the
    // password changed, the account deleted, or the server restarted). A
    // wrong password is a 401 too, with its own message, and keeps it.
    if (result.status === 401 && result.error === 'not signed in' && token !== '' && this.#currentToken() === token) {
      this.#keepToken('');
    }
    return { result, response };
  }
}

/**
 * "" when none was given; null when `value` is not one.
 * @param {unknown} value
 * @returns {string | null}
 */
function optionalVersion(value) {
  if (value === undefined || value === null || value === '') return '';
  return typeof value === 'string' && isEntityTag(value) ? value : null;
}

/**
 * "*", or a quoted tag (weak with "W/") of visible ASCII: what the server
 * sends, and nothing that could end the header.
 * @param {string} text
 */
function isEntityTag(text) {
  return text === '*' || /^(W\/)?"[\x21\x23-\x7e]*"$/.test(text);
}

/**
 * 64 lower-case hexadecimal characters: what the server hands out, and
 * nothing that could end a header line.
 * @param {unknown} value
 * @returns {value is string}
 */
function isSessionToken(value) {
  return typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);
}

/**
 * Whole seconds from a Retry-After value (seconds, or an HTTP date); at
 * least 1, and 1 when there is none to read.
 * @param {string | null} value
 */
function retryAfterSeconds(value) {
  const text = (value ?? '').trim();
  if (/^\d+$/.test(text)) return Math.max(1, Number(text));
  const at = Date.parse(text);
  return Number.isNaN(at) ? 1 : Math.max(1, Math.ceil((at - Date.now()) / 1000));
}

/** @param {string} name */
function badVersion(name) {
  return `${name} takes a version as loadWorld or saveWorld gave it`;
}

/**
 * Adds the version fields to `result`, from `response` when a reply came.
 * @param {OrvexResult<any>} result
 * @param {Response | null} response
 * @returns {OrvexWorldResult<any>}
 */
function versioned(result, response) {
  const version = result.ok && response !== null ? response.headers.get('ETag') ?? '' : '';
  return { ...result, version, unchanged: false, conflict: result.status === 412 };
}

/**
 * @param {number} status
 * @param {string} text
 * @param {string} contentType
 * @returns {OrvexResult<any>}
 */
function decoded(status, text, contentType) {
  let body = null;
  let parsed = false;
  // A proxy's own error page is HTML; only the server's replies are read.
  if (contentType.includes('json')) {
    try {
      body = JSON.parse(text);
      parsed = true;
    } catch {
      // treated as not the server's reply
    }
  }
  if (status === 200) {
    return parsed
      ? { status, ok: true, body, text, error: '', retry_after: 0 }
      : { status, ok: false, body: null, text, error: 'the reply is not JSON', retry_after: 0 };
  }
  const message = parsed && body !== null && typeof body.error === 'string' ? body.error : `HTTP ${status}`;
  return { status, ok: false, body: null, text, error: message, retry_after: 0 };
}

/**
 * @param {string} message
 * @returns {OrvexResult<any>}
 */
function refused(message) {
  return { status: 0, ok: false, body: null, text: '', error: message, retry_after: 0 };
}
