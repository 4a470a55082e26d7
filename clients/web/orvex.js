// Client for the orvex-strov server in the browser: an ES module with no
// dependencies, to import as it is.
//
//     import { OrvexClient } from "./orvex.js";
//     const orvex = new OrvexClient();
//     const reply = await orvex.login("ada", "correct horse");
//     if (reply.ok) console.log("signed in as", reply.body.user);
//
// The browser keeps the session cookie, which scripts never see. The page
// comes from the same origin as /api/ (one site, or a proxy in front of the
// server), or from a sibling origin of the same site that the server lists
// in STROV_ALLOWED_ORIGINS (then pass the API's origin as baseUrl).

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
 * @typedef {object} OrvexClientOptions
 * @property {string} [baseUrl] prefix of every path, "" (this origin) by
 *   default; another origin works only if it is of the page's own site and
 *   the server lists the page's origin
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
      return { status: 304, ok: false, body: null, text: result.text, error: '', version, unchanged: true, conflict: false };
    }
    return versioned(result, response);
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
    let response;
    let text;
    try {
      response = await fetch(this.baseUrl + path, {
        method,
        // The cookie goes to the API's origin whether it is the page's own
        // or a sibling one; the browser keeps it from other sites itself.
        credentials: 'include',
        headers,
        body,
      });
      text = await response.text();
    } catch (error) {
      return { result: refused(`no reply: ${error instanceof Error ? error.message : String(error)}`), response: null };
    }
    return { result: decoded(response.status, text, response.headers.get('Content-Type') ?? ''), response };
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
