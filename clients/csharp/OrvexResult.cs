// What every call of OrvexClient gives: the reply as the game needs it, or
// why none came. Immutable once made, so any thread may read it.

namespace Orvex
{
    public sealed class OrvexResult
    {
        internal OrvexResult(int status, bool ok, string error, string text, string user = "",
            string version = "", int retryAfter = 0)
        {
            Status = status;
            Ok = ok;
            Error = error ?? "";
            Text = text ?? "";
            User = user ?? "";
            Version = version ?? "";
            RetryAfter = retryAfter;
        }

        /// <summary>The HTTP status, or 0 when no reply came: refused here before sending, no connection, timed out, connection lost.</summary>
        public int Status { get; }

        /// <summary>Status is 200 and the reply is the server's JSON.</summary>
        public bool Ok { get; }

        /// <summary>
        /// "" when Ok. Otherwise the server's message ("not signed in", "that name is taken", ...),
        /// "HTTP status" for a reply that is not the server's own (a proxy's page), or the kit's own
        /// message when Status is 0.
        /// </summary>
        public string Error { get; }

        /// <summary>
        /// The reply body as it came: the world exactly as saved for a load. After a sign-in, the
        /// reply without its token.
        /// </summary>
        public string Text { get; }

        /// <summary>The account's name from a 200 of sign-up, log-in and Me; "" otherwise.</summary>
        public string User { get; }

        /// <summary>The stored world's version (its ETag, as the server sent it) after a 200 or a 304 of a world call; "" otherwise.</summary>
        public string Version { get; }

        /// <summary>A 304: the world is still the one of ifNoneMatch, and no body came.</summary>
        public bool Unchanged => Status == 304;

        /// <summary>A 412: the world changed since the version given as ifMatch, and nothing was saved.</summary>
        public bool Conflict => Status == 412;

        /// <summary>On a 429 or a 503, the seconds to wait before trying again (the reply's Retry-After, 1 when it named none); 0 otherwise.</summary>
        public int RetryAfter { get; }

        /// <summary>For a log line: the status and the message, or the start of the reply.</summary>
        public override string ToString()
        {
            int cut = Text.Length <= 200 ? Text.Length : char.IsHighSurrogate(Text[199]) ? 199 : 200;
            string text = cut == Text.Length ? Text : Text.Substring(0, cut) + "...";
            if (Ok) return Version == "" ? $"200 {text}" : $"200 {Version} {text}";
            if (Unchanged) return $"304 {Version}";
            return RetryAfter > 0 ? $"{Status} {Error} (retry after {RetryAfter} s)" : $"{Status} {Error}";
        }
    }
}
