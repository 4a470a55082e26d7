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

export interface OrvexClientOptions {
  /**
   * Prefix of every path, "" (this origin) by default. Another origin works only if it is of the
   * page's own site and the server lists the page's origin in STROV_ALLOWED_ORIGINS.
   */
  baseUrl?: string;
}

export declare class OrvexClient {
  constructor(options?: OrvexClientOptions);
  readonly baseUrl: string;
  /** Creates the account and signs in as it. */
  signup(user: string, pass: string): Promise<OrvexResult<OrvexUser>>;
  login(user: string, pass: string): Promise<OrvexResult<OrvexUser>>;
  logout(): Promise<OrvexResult<{ ok: true }>>;
  me(): Promise<OrvexResult<OrvexUser>>;
  /** The saved world: decoded in `body`, exactly as saved in `text`, its version in `version`. */
  loadWorld<T = unknown>(options?: OrvexLoadOptions): Promise<OrvexWorldResult<T>>;
  /** Saves an object or an array as JSON; the new version is in `version`. */
  saveWorld(world: object, options?: OrvexSaveOptions): Promise<OrvexWorldResult<OrvexSaved>>;
  /** Saves `json` as it is, byte for byte; over MAX_WORLD_BYTES it is refused without a request. */
  saveWorldText(json: string, options?: OrvexSaveOptions): Promise<OrvexWorldResult<OrvexSaved>>;
}
