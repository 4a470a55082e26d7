// Client for the orvex-strov server, for Unity and .NET games: drop this
// folder's .cs files into a Unity project's Assets/ or add them to a .NET
// project. It uses System.Net.Http and the base library of .NET Standard 2.0
// only.
//
//     using (var orvex = new Orvex.OrvexClient("https://api.example.com"))
//     {
//         var reply = await orvex.LogInAsync("ada", "correct horse");
//         if (reply.Ok) reply = await orvex.SaveWorldTextAsync("{\"level\":3}");
//         Console.WriteLine(reply);
//     }
//
// The session is a token the server hands out at sign-up and log-in
// ("token": true in the request) and that every call sends back as
// `Authorization: Bearer`; no cookie is sent or kept. Every call returns a
// Task<OrvexResult> and never throws, whatever the reply or the network.
//
// Threads: the calls may be made from any thread, several at a time. The
// token is the one piece of state that changes; it is read and written under
// tokenLock only. The kit's own continuations run on the thread pool
// (ConfigureAwait(false)), so awaiting a call on Unity's main thread resumes
// there without the kit ever needing it.

using System;
using System.Collections.Generic;
using System.Net.Http;
using System.Net.Http.Headers;
using System.Text;
using System.Threading.Tasks;

namespace Orvex
{
    public sealed class OrvexClient : IDisposable
    {
        /// <summary>The most a world may take, in bytes of UTF-8; the server reads no further.</summary>
        public const int MaxWorldBytes = 4 * 1024 * 1024;

        private static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);
        private static readonly MediaTypeHeaderValue JsonType = new MediaTypeHeaderValue("application/json");

        private readonly HttpClient http;
        private readonly bool ownsHttp;
        private readonly string prefix;
        private readonly object tokenLock = new object();
        private string token = "";

        /// <summary>
        /// A client of the server at <paramref name="baseUrl"/> ("https://api.example.com", or with a
        /// path the API sits under). Without <paramref name="httpClient"/> the kit makes its own, which
        /// sends no cookies, follows no redirect, gives up on a call after 60 s, and goes with Dispose.
        /// A given one is used as it is and left to its owner.
        /// </summary>
        public OrvexClient(string baseUrl, HttpClient httpClient = null)
        {
            if (!Uri.TryCreate(baseUrl, UriKind.Absolute, out Uri uri)
                || (uri.Scheme != Uri.UriSchemeHttp && uri.Scheme != Uri.UriSchemeHttps)
                || uri.Query != "" || uri.Fragment != "")
            {
                throw new ArgumentException("baseUrl must be an absolute http or https URL without query or fragment", nameof(baseUrl));
            }
            prefix = uri.GetLeftPart(UriPartial.Path).TrimEnd('/');
            if (httpClient != null)
            {
                http = httpClient;
                return;
            }
            var handler = new HttpClientHandler { UseCookies = false, AllowAutoRedirect = false };
            http = new HttpClient(handler) { Timeout = TimeSpan.FromSeconds(60) };
            ownsHttp = true;
        }

        /// <summary>
        /// The session token ("" when there is none), to keep between runs of the game and set
        /// again to restore the session. Set it only to a token as the server makes them (see
        /// IsSessionToken), or to "" or null to forget it. The kit forgets it itself at log-out,
        /// after signing out everywhere or deleting the account, and when the server answers
        /// 401 "not signed in" to it.
        /// </summary>
        public string Token
        {
            get
            {
                lock (tokenLock) return token;
            }
            set
            {
                if (!string.IsNullOrEmpty(value) && !IsSessionToken(value))
                {
                    throw new ArgumentException("a session token is 64 lower-case hexadecimal characters", nameof(value));
                }
                lock (tokenLock) token = value ?? "";
            }
        }

        /// <summary>Whether <paramref name="value"/> is a token as the server makes them: 64 lower-case hexadecimal characters.</summary>
        public static bool IsSessionToken(string value)
        {
            if (value == null || value.Length != 64) return false;
            foreach (char c in value)
            {
                if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) return false;
            }
            return true;
        }

        /// <summary>Creates the account and signs in as it.</summary>
        public Task<OrvexResult> SignUpAsync(string user, string pass) => SignInAsync("/api/signup", user, pass);

        public Task<OrvexResult> LogInAsync(string user, string pass) => SignInAsync("/api/login", user, pass);

        /// <summary>Ends this session on the server; the kit forgets the token whatever the reply.</summary>
        public async Task<OrvexResult> LogOutAsync()
        {
            string sent = Token;
            OrvexResult result = (await SendAsync(HttpMethod.Post, "/api/logout", null, null, null).ConfigureAwait(false)).Result;
            ForgetToken(sent);
            return result;
        }

        /// <summary>The signed-in account: User holds its name.</summary>
        public async Task<OrvexResult> MeAsync()
        {
            Reply reply = await SendAsync(HttpMethod.Get, "/api/me", null, null, null).ConfigureAwait(false);
            return WithUser(reply);
        }

        /// <summary>
        /// The saved world, exactly as saved, in Text, and its version in Version (404 "no saved
        /// world yet" before the first save). With <paramref name="ifNoneMatch"/> a version the game
        /// holds: when the world is still that one, a 304 without the world (Unchanged).
        /// </summary>
        public async Task<OrvexResult> LoadWorldTextAsync(string ifNoneMatch = null)
        {
            if (!IsVersionOrNone(ifNoneMatch)) return Refused(BadVersion(nameof(ifNoneMatch)));
            Reply reply = await SendAsync(HttpMethod.Get, "/api/world", null, "If-None-Match", ifNoneMatch).ConfigureAwait(false);
            if (reply.Result.Status == 304)
            {
                return new OrvexResult(304, false, "", "", version: reply.ETag != "" ? reply.ETag : ifNoneMatch);
            }
            return WithVersion(reply);
        }

        /// <summary>
        /// Saves <paramref name="json"/> as it is, byte for byte in UTF-8. With
        /// <paramref name="ifMatch"/> the version it replaces: when the stored world is another one,
        /// nothing is saved and the reply is a 412 (Conflict); "*" saves over any stored world but not
        /// where none is. A world over MaxWorldBytes is refused here, without a request.
        /// </summary>
        public async Task<OrvexResult> SaveWorldTextAsync(string json, string ifMatch = null)
        {
            if (!IsVersionOrNone(ifMatch)) return Refused(BadVersion(nameof(ifMatch)));
            if (json == null) return Refused("SaveWorldTextAsync takes JSON text, not null");
            int length;
            try
            {
                // Counted first, so that a world far too large is refused without a copy.
                length = StrictUtf8.GetByteCount(json);
            }
            catch (ArgumentException)
            {
                return Refused("the world holds a lone surrogate, which UTF-8 cannot carry");
            }
            if (length > MaxWorldBytes)
            {
                return Refused($"world is {length} bytes; the server takes at most {MaxWorldBytes}");
            }
            byte[] bytes = StrictUtf8.GetBytes(json);
            return WithVersion(await SendAsync(HttpMethod.Put, "/api/world", bytes, "If-Match", ifMatch).ConfigureAwait(false));
        }

        /// <summary>Changes the account's password. Every other session of the account ends; this one stays.</summary>
        public Task<OrvexResult> ChangePasswordAsync(string pass, string newPass)
        {
            string body = JsonMembers("pass", pass, "new", newPass);
            if (body == null) return Task.FromResult(Refused(NotText("the passwords")));
            return CallAsync("/api/password", body, false);
        }

        /// <summary>Ends every session of the account, this one included.</summary>
        public Task<OrvexResult> LogOutAllAsync() => CallAsync("/api/logout-all", null, true);

        /// <summary>Deletes the account for good: its world and every session go with it, and the name is free again.</summary>
        public Task<OrvexResult> DeleteAccountAsync(string pass)
        {
            string body = JsonMembers("pass", pass);
            if (body == null) return Task.FromResult(Refused(NotText("the password")));
            return CallAsync("/api/account/delete", body, true);
        }

        public void Dispose()
        {
            if (ownsHttp) http.Dispose();
        }

        private async Task<OrvexResult> CallAsync(string path, string body, bool endsSession)
        {
            string sent = Token;
            OrvexResult result = (await SendAsync(HttpMethod.Post, path, Encoding.UTF8.GetBytes("{" + body + "}"), null, null)
                .ConfigureAwait(false)).Result;
            if (endsSession && result.Ok) ForgetToken(sent);
            return result;
        }

        // The token comes in the reply's body; the game gets the reply without
        // it, so that logging a result never logs the token.
        private async Task<OrvexResult> SignInAsync(string path, string user, string pass)
        {
            string members = JsonMembers("user", user, "pass", pass);
            if (members == null) return Refused(NotText("the name and the password"));
            byte[] body = Encoding.UTF8.GetBytes("{" + members + ",\"token\":true}");
            Reply reply = await SendAsync(HttpMethod.Post, path, body, null, null).ConfigureAwait(false);
            OrvexResult result = reply.Result;
            if (!result.Ok) return result;
            reply.Members.TryGetValue("token", out string newToken);
            reply.Members.TryGetValue("user", out string name);
            // A server without token mode answers with a cookie, which this
            // kit never keeps: say so rather than seem signed in.
            if (!IsSessionToken(newToken) || name == null)
            {
                return new OrvexResult(200, false, "the server sent no session token (it may not offer token mode)", "");
            }
            lock (tokenLock) token = newToken;
            return new OrvexResult(200, true, "", "{\"user\":" + OrvexJson.Quote(name) + "}", user: name);
        }

        private void ForgetToken(string sent)
        {
            lock (tokenLock)
            {
                // A sign-in that ended meanwhile brought a token of its own.
                if (token == sent) token = "";
            }
        }

        private sealed class Reply
        {
            internal OrvexResult Result;
            internal Dictionary<string, string> Members;
            internal string ETag = "";
        }

        private async Task<Reply> SendAsync(HttpMethod method, string path, byte[] body, string versionHeader, string version)
        {
            string sent = Token;
            var reply = new Reply();
            try
            {
                using (var request = new HttpRequestMessage(method, prefix + path))
                {
                    // The server answers at once without the interim 100 reply;
                    // waiting for it only delays each write.
                    request.Headers.ExpectContinue = false;
                    if (sent != "") request.Headers.Authorization = new AuthenticationHeaderValue("Bearer", sent);
                    if (!string.IsNullOrEmpty(version)) request.Headers.TryAddWithoutValidation(versionHeader, version);
                    if (body != null)
                    {
                        request.Content = new ByteArrayContent(body);
                        request.Content.Headers.ContentType = JsonType;
                    }
                    using (HttpResponseMessage response = await http.SendAsync(request).ConfigureAwait(false))
                    {
                        byte[] bytes = await response.Content.ReadAsByteArrayAsync().ConfigureAwait(false);
                        Decode(reply, response, Encoding.UTF8.GetString(bytes));
                    }
                }
            }
            catch (Exception error)
            {
                // Whatever went wrong on the way (refused, reset, timed out, TLS,
                // disposed), no reply came.
                reply.Result = Refused(NoReply(error));
                reply.Members = new Dictionary<string, string>();
                return reply;
            }
            // The server no longer knows this token (logged out elsewhere, the
            // password changed, the account deleted, or it restarted). A wrong
            // password is a 401 too, with its own message, and keeps it.
            if (sent != "" && reply.Result.Status == 401 && reply.Result.Error == "not signed in") ForgetToken(sent);
            return reply;
        }

        private static void Decode(Reply reply, HttpResponseMessage response, string text)
        {
            int status = (int)response.StatusCode;
            string mediaType = response.Content.Headers.ContentType?.MediaType ?? "";
            // A proxy's own error page is HTML; only the server's replies are read.
            reply.Members = mediaType.Contains("json") ? OrvexJson.ReadStringMembers(text) : null;
            bool json = reply.Members != null;
            if (!json) reply.Members = new Dictionary<string, string>();
            if (response.Headers.TryGetValues("ETag", out var tags))
            {
                foreach (string tag in tags) reply.ETag = tag;
            }
            int retryAfter = status == 429 || status == 503 ? RetryAfterSeconds(response.Headers.RetryAfter) : 0;
            if (status == 200)
            {
                reply.Result = json
                    ? new OrvexResult(200, true, "", text)
                    : new OrvexResult(200, false, "the reply is not JSON", text);
                return;
            }
            string message = reply.Members.TryGetValue("error", out string error) ? error : $"HTTP {status}";
            reply.Result = new OrvexResult(status, false, message, text, retryAfter: retryAfter);
        }

        private static OrvexResult WithUser(Reply reply)
        {
            OrvexResult result = reply.Result;
            if (!result.Ok) return result;
            reply.Members.TryGetValue("user", out string name);
            return new OrvexResult(200, true, "", result.Text, user: name);
        }

        private static OrvexResult WithVersion(Reply reply)
        {
            OrvexResult result = reply.Result;
            if (!result.Ok) return result;
            return new OrvexResult(200, true, "", result.Text, version: reply.ETag);
        }

        // Whole seconds, at least 1, and 1 when the reply named none.
        private static int RetryAfterSeconds(RetryConditionHeaderValue value)
        {
            double seconds = 1;
            if (value?.Delta != null) seconds = value.Delta.Value.TotalSeconds;
            else if (value?.Date != null) seconds = Math.Ceiling((value.Date.Value - DateTimeOffset.UtcNow).TotalSeconds);
            return (int)Math.Max(1, Math.Min(seconds, int.MaxValue));
        }

        // "*", or a quoted tag (weak with "W/") of visible ASCII: what the
        // server sends, and nothing that could end a header line.
        private static bool IsVersionOrNone(string version)
        {
            if (string.IsNullOrEmpty(version) || version == "*") return true;
            int open = version.StartsWith("W/", StringComparison.Ordinal) ? 2 : 0;
            if (version.Length < open + 2 || version[open] != '"' || version[version.Length - 1] != '"') return false;
            for (int i = open + 1; i < version.Length - 1; i++)
            {
                char c = version[i];
                if (c < 0x21 || c > 0x7e || c == '"') return false;
            }
            return true;
        }

        // The members of a JSON object, name and value in turn, without its
        // braces; null when a value has no JSON string form.
        private static string JsonMembers(params string[] pairs)
        {
            var json = new StringBuilder();
            for (int i = 0; i < pairs.Length; i += 2)
            {
                string value = OrvexJson.Quote(pairs[i + 1]);
                if (value == null) return null;
                if (i > 0) json.Append(',');
                json.Append(OrvexJson.Quote(pairs[i])).Append(':').Append(value);
            }
            return json.ToString();
        }

        private static string NoReply(Exception error)
        {
            if (error is TaskCanceledException) return "no reply in time (the call timed out)";
            if (error is ObjectDisposedException) return "the client was disposed";
            var message = new StringBuilder("no reply: ").Append(error.Message);
            for (Exception inner = error.InnerException; inner != null; inner = inner.InnerException)
            {
                message.Append(": ").Append(inner.Message);
            }
            return message.ToString();
        }

        private static string BadVersion(string name) => $"{name} takes a version as a load or a save gave it";

        private static string NotText(string what) => $"{what} must be text without lone surrogates, not null";

        private static OrvexResult Refused(string message) => new OrvexResult(0, false, message, "");
    }
}
