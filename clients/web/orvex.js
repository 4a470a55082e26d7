// Client for the orvex-strov server in the browser: an ES module with no
// dependencies, to import as it is.
//
//     import { OrvexClient } from "./orvex.js";
//     const orvex = new OrvexClient();
//     const reply = await orvex.login("ada", "correct horse");
//     if (reply.ok) console.log("signed in as", reply.body.user);
//
// The page must come from the same origin as /api/ (one site, or a proxy in
// front of the server): the browser keeps the session cookie, which scripts
// never see, and sends it only with same-origin requests.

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
 */

/** @typedef {{ user: string }} OrvexUser */
/** @typedef {{ bytes: number, ok: true }} OrvexSaved */

/**
 * @typedef {object} OrvexClientOptions
 * @property {string} [baseUrl] prefix of every path, "" (this origin) by
 *   default; it must name the page's own origin, or the cookie is not sent
 */

export class OrvexClient {
  /** @param {OrvexClientOptions} [options] */
  constructor(options = {}) {
    /** @readonly */
    this.baseUrl = options.baseUrl ?? '';
  }

  /**
   * Creates the account and signs in as it.
   * @param {string} user
   * @param {string} pass
   * @returns {Promise<OrvexResult<OrvexUser>>}
   */
  signup(user, pass) {
    return this.#call('POST', '/api/signup', JSON.stringify({ user, pass }));
  }

  /**
   * @param {string} user
   * @param {string} pass
   * @returns {Promise<OrvexResult<OrvexUser>>}
   */
  login(user, pass) {
    return this.#call('POST', '/api/login', JSON.stringify({ user, pass }));
  }

  /** @returns {Promise<OrvexResult<{ ok: true }>>} */
  logout() {
    return this.#call('POST', '/api/logout');
  }

  /** @returns {Promise<OrvexResult<OrvexUser>>} */
  me() {
    return this.#call('GET', '/api/me');
  }

  /**
   * The saved world: decoded in `body`, exactly as saved in `text`.
   * @template [T=unknown]
   * @returns {Promise<OrvexResult<T>>}
   */
  loadWorld() {
    return /** @type {Promise<OrvexResult<T>>} */ (this.#call('GET', '/api/world'));
  }

  /**
   * Saves an object or an array as JSON (JSON.stringify's rules apply).
   * @param {object} world
   * @returns {Promise<OrvexResult<OrvexSaved>>}
   */
  saveWorld(world) {
    if (typeof world !== 'object' || world === null) {
      return Promise.resolve(refused('saveWorld takes an object or an array; use saveWorldText for other JSON'));
    }
    return this.saveWorldText(JSON.stringify(world));
  }

  /**
   * Saves `json` as it is, byte for byte. Over MAX_WORLD_BYTES it is refused
   * without a request.
   * @param {string} json
   * @returns {Promise<OrvexResult<OrvexSaved>>}
   */
  saveWorldText(json) {
    const bytes = new TextEncoder().encode(json).length;
    if (bytes > MAX_WORLD_BYTES) {
      return Promise.resolve(refused(`world is ${bytes} bytes; the server takes at most ${MAX_WORLD_BYTES}`));
    }
    return this.#call('PUT', '/api/world', json);
  }

  /**
   * @param {string} method
   * @param {string} path
   * @param {string} [body]
   * @returns {Promise<OrvexResult<any>>}
   */
  async #call(method, path, body) {
    let response;
    let text;
    try {
      response = await fetch(this.baseUrl + path, {
        method,
        credentials: 'same-origin',
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body,
      });
      text = await response.text();
    } catch (error) {
      return refused(`no reply: ${error instanceof Error ? error.message : String(error)}`);
    }
    return decoded(response.status, text, response.headers.get('Content-Type') ?? '');
  }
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
      ? { status, ok: true, body, text, error: '' }
      : { status, ok: false, body: null, text, error: 'the reply is not JSON' };
  }
  const message = parsed && body !== null && typeof body.error === 'string' ? body.error : `HTTP ${status}`;
  return { status, ok: false, body: null, text, error: message };
}

/**
 * @param {string} message
 * @returns {OrvexResult<any>}
 */
function refused(message) {
  return { status: 0, ok: false, body: null, text: '', error: message };
}
