// Types of orvex.js, for TypeScript users.

/** The most a world may take, in bytes of UTF-8; the server reads no further. */
export declare const MAX_WORLD_BYTES: 4194304;

/** What every call resolves to; no call rejects. */
export interface OrvexResult<T = unknown> {
  /** HTTP status, or 0 when no reply came (refused before sending, or the network failed). */
  status: number;
  /** status is 200 and the reply was JSON. */
  ok: boolean;
  /** The decoded reply (the world itself for loadWorld), or null when not ok. */
  body: T | null;
  /** The reply body as it came. */
  text: string;
  /** "" when ok; otherwise the server's message, "HTTP <status>", or this module's own when status is 0. */
  error: string;
  /**
   * On a 429 or a 503: the seconds to wait before trying again (the reply's Retry-After; 1 when it
   * named none or the browser hid it). 0 on every other result.
   */
  retry_after: number;
}

/**
 * What the world calls resolve to. Besides 200, two replies mean the game's
 * own copy and the stored world were compared:
 * - `unchanged` (status 304, `ok` false, `error` ""): the world is still the
 *   version given as `ifNoneMatch`; no body came, keep the copy you have.
 * - `conflict` (status 412, `ok` false): the world changed since the version
 *   given as `ifMatch` (another device saved); nothing was saved. Load it
 *   again, merge or choose, and save with the version that load gave.
 */
export interface OrvexWorldResult<T = unknown> extends OrvexResult<T> {
  /** The stored world's version (the ETag as sent) after a 200 or a 304; "" otherwise. */
  version: string;
  /** A 304: the world is still the one named by `ifNoneMatch`. */
  unchanged: boolean;
  /** A 412: the world is no longer the one named by `ifMatch`; nothing was saved. */
  conflict: boolean;
}

export interface OrvexLoadOptions {
  /** A version this game holds: if the world is still that one, the reply is `unchanged`, without the world. */
  ifNoneMatch?: string;
}

export interface OrvexSaveOptions {
  /**
   * The version this save replaces: if another one is stored, nothing is saved and the reply is a
   * `conflict`. "*" saves over any stored world but not where there is none. Absent or "": saved whatever is stored.
   */
  ifMatch?: string;
}

export interface OrvexUser {
  user: string;
}

export interface OrvexSaved {
  bytes: number;
  ok: true;
}

/**
 * Where token mode keeps its token between visits. `get` gives the token kept ("" or null for none);
 * `set("")` forgets it. Either may throw; the kit then keeps the token in memory only.
 */
export interface OrvexTokenStore {
  get(): string | null | undefined;
  set(token: string): void;
}

export interface OrvexClientOptions {
  /**
   * Prefix of every path, "" (this origin) by default. In cookie mode another origin works only if
   * it is of the page's own site and the server lists the page's origin in STROV_ALLOWED_ORIGINS;
   * in token mode, any origin the server allows.
   */
  baseUrl?: string;
  /**
   * Token mode: signup and login ask for the session token in the reply, and every call sends it as
   * `Authorization: Bearer` without cookies. For a game on another site than the API.
   */
  token?: boolean;
  /** Where token mode keeps the token (implies `token: true`); without one it lives in memory only. */
  tokenStore?: OrvexTokenStore;
}

export declare class OrvexClient {
  constructor(options?: OrvexClientOptions);
  readonly baseUrl: string;
  readonly tokenMode: boolean;
  /** Token mode: whether a token is held (me() tells whether the server still knows it). False in cookie mode. */
  hasToken(): boolean;
  /** Creates the account and signs in as it. */
  signup(user: string, pass: string): Promise<OrvexResult<OrvexUser>>;
  login(user: string, pass: string): Promise<OrvexResult<OrvexUser>>;
  /** Ends this session; in token mode the token is forgotten whatever the reply. */
  logout(): Promise<OrvexResult<{ ok: true }>>;
  me(): Promise<OrvexResult<OrvexUser>>;
  /** Changes the password; every other session of the account ends, this one stays. */
  changePassword(pass: string, newPass: string): Promise<OrvexResult<{ ok: true }>>;
  /** Ends every session of the account, this one included. */
  logoutAll(): Promise<OrvexResult<{ ok: true }>>;
  /** Deletes the account, its world and every session; the name is free again. */
  deleteAccount(pass: string): Promise<OrvexResult<{ ok: true }>>;
  /** The saved world: decoded in `body`, exactly as saved in `text`, its version in `version`. */
  loadWorld<T = unknown>(options?: OrvexLoadOptions): Promise<OrvexWorldResult<T>>;
  /** Saves an object or an array as JSON; the new version is in `version`. */
  saveWorld(world: object, options?: OrvexSaveOptions): Promise<OrvexWorldResult<OrvexSaved>>;
  /** Saves `json` as it is, byte for byte; over MAX_WORLD_BYTES it is refused without a request. */
  saveWorldText(json: string, options?: OrvexSaveOptions): Promise<OrvexWorldResult<OrvexSaved>>;
}
