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

export interface OrvexUser {
  user: string;
}

export interface OrvexSaved {
  bytes: number;
  ok: true;
}

export interface OrvexClientOptions {
  /** Prefix of every path, "" (this origin) by default; it must name the page's own origin. */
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
  /** The saved world: decoded in `body`, exactly as saved in `text`. */
  loadWorld<T = unknown>(): Promise<OrvexResult<T>>;
  /** Saves an object or an array as JSON. */
  saveWorld(world: object): Promise<OrvexResult<OrvexSaved>>;
  /** Saves `json` as it is, byte for byte; over MAX_WORLD_BYTES it is refused without a request. */
  saveWorldText(json: string): Promise<OrvexResult<OrvexSaved>>;
}
