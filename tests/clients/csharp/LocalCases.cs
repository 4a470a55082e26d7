// The kit against a peer of this program's own (what goes on the wire, and
// replies the real server does not give on demand), against nothing at all,
// and with inputs it refuses before sending.

using System;
using System.Linq;
using System.Net.Http;
using System.Threading;
using System.Threading.Tasks;

namespace Orvex.Tests
{
    internal static class LocalCases
    {
        private static readonly string PeerToken = string.Concat(Enumerable.Repeat("5e7a0c91d2b4f638", 4));

        private static OrvexResult Wait(Task<OrvexResult> call) => call.GetAwaiter().GetResult();

        internal static void OnTheWire(Tally tally)
        {
            using (var peer = new WirePeer())
            using (var orvex = new OrvexClient(peer.BaseUrl + "/"))
            {
                peer.Answer = request =>
                {
                    if (request.Line.StartsWith("POST /api/login ")) return WirePeer.Reply("200 OK", $"{{\"token\":\"{PeerToken}\",\"user\":\"ada\"}}");
                    if (request.Line.StartsWith("PUT /api/world ")) return WirePeer.Reply("200 OK", "{\"bytes\":7,\"ok\":true}", "ETag: \"00ff\"\r\n");
                    return WirePeer.Reply("200 OK", "{\"user\":\"ada\"}");
                };
                string pass = "pa\"ss\\w\u0001rd 🐉 /\n";
                OrvexResult login = Wait(orvex.LogInAsync("ada", pass));
                tally.Result("login", login, 200, "");
                tally.Equal("the token is kept", PeerToken, orvex.Token);
                tally.Equal("the result does not hold it", "{\"user\":\"ada\"}", login.Text);
                tally.Equal("the result names the user", "ada", login.User);
                Wait(orvex.MeAsync());
                Wait(orvex.SaveWorldTextAsync("{\"é\":1}", "W/\"00ff\""));

                var seen = peer.Seen;
                tally.Equal("requests the peer read", 3, seen.Count);
                if (seen.Count != 3) return;
                tally.Equal("login request line", "POST /api/login HTTP/1.1", seen[0].Line);
                var body = OrvexJson.ReadStringMembers(seen[0].Body);
                tally.Check("the login body is JSON with the password as given, and asks for a token",
                    body != null && body["user"] == "ada" && body["pass"] == pass && seen[0].Body.EndsWith(",\"token\":true}"), seen[0].Body);
                tally.Equal("login sends no Authorization before it has a token", 0, seen[0].Headers("Authorization").Count);
                tally.Equal("JSON body type", "Content-Type: application/json", string.Join("|", seen[0].Headers("Content-Type")));
                tally.Equal("the token goes as a bearer header", $"Authorization: Bearer {PeerToken}", string.Join("|", seen[1].Headers("Authorization")));
                tally.Equal("the save request line", "PUT /api/world HTTP/1.1", seen[2].Line);
                tally.Equal("the save's version", "If-Match: W/\"00ff\"", string.Join("|", seen[2].Headers("If-Match")));
                tally.Equal("the world as UTF-8, byte for byte", "{\"é\":1}", seen[2].Body);
                tally.Equal("its length in bytes", "Content-Length: 8", string.Join("|", seen[2].Headers("Content-Length")));
                foreach (WireRequest request in seen)
                {
                    tally.Equal($"{request.Line}: no cookie", 0, request.Headers("Cookie").Count);
                    tally.Equal($"{request.Line}: no Expect", 0, request.Headers("Expect").Count);
                }
            }
        }

        internal static void Replies(Tally tally)
        {
            using (var peer = new WirePeer())
            using (var orvex = new OrvexClient(peer.BaseUrl))
            {
                peer.CloseAfterReply = true;
                string date = DateTimeOffset.UtcNow.AddSeconds(30).ToString("r");
                var cases = new (string Name, byte[] Reply, int Status, string Error, int RetryAfter)[]
                {
                    ("a 503 names its wait", WirePeer.Reply("503 Service Unavailable", "{\"error\":\"server busy, try again\"}", "Retry-After: 7\r\n"), 503, "server busy, try again", 7),
                    ("a 429 without Retry-After waits 1 s", WirePeer.Reply("429 Too Many Requests", "{\"error\":\"slow down a little\"}"), 429, "slow down a little", 1),
                    ("a Retry-After of 0 still waits 1 s", WirePeer.Reply("429 Too Many Requests", "{\"error\":\"slow down a little\"}", "Retry-After: 0\r\n"), 429, "slow down a little", 1),
                    ("a Retry-After as a date", WirePeer.Reply("503 Service Unavailable", "{\"error\":\"down\"}", $"Retry-After: {date}\r\n"), 503, "down", 30),
                    ("an unreadable Retry-After", WirePeer.Reply("503 Service Unavailable", "{\"error\":\"down\"}", "Retry-After: soon\r\n"), 503, "down", 1),
                    ("a Retry-After on another status is not read", WirePeer.Reply("500 Internal Server Error", "{\"error\":\"oops\"}", "Retry-After: 9\r\n"), 500, "oops", 0),
                    ("a proxy's page", WirePeer.Reply("502 Bad Gateway", "<html><body>{\"error\":\"x\"}</body></html>", "", "text/html"), 502, "HTTP 502", 0),
                    ("a 200 that is not JSON", WirePeer.Reply("200 OK", "<html></html>", "", "text/html"), 200, "the reply is not JSON", 0),
                    ("a 200 that claims JSON but is not", WirePeer.Reply("200 OK", "{\"user\":", ""), 200, "the reply is not JSON", 0),
                    ("an error that is not a string", WirePeer.Reply("400 Bad Request", "{\"error\":{\"code\":1}}"), 400, "HTTP 400", 0),
                    ("a redirect is not followed", WirePeer.Reply("302 Found", "", "Location: http://127.0.0.1:1/api/me\r\n"), 302, "HTTP 302", 0),
                    ("cut off after the head", Encoding("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"user\""), 0, null, 0),
                    ("closed without a reply", null, 0, null, 0),
                };
                foreach (var row in cases)
                {
                    var (name, reply, status, error, retryAfter) = row;
                    peer.Answer = _ => reply;
                    OrvexResult got = Wait(orvex.MeAsync());
                    if (error == null)
                    {
                        tally.Check($"{name}: status 0 with a reason", got.Status == 0 && !got.Ok && got.Error.StartsWith("no reply: "), got.ToString());
                    }
                    else
                    {
                        tally.Result(name, got, status, error);
                    }
                    tally.Check($"{name}: retry after {retryAfter}", Math.Abs(got.RetryAfter - retryAfter) <= (retryAfter == 30 ? 1 : 0), got.RetryAfter.ToString());
                }
                peer.Answer = _ => WirePeer.Reply("502 Bad Gateway", "<p>bad</p>", "", "text/html");
                tally.Equal("a proxy's page comes as it was", "<p>bad</p>", Wait(orvex.MeAsync()).Text);
            }
        }

        private static byte[] Encoding(string text) => System.Text.Encoding.ASCII.GetBytes(text);

        internal static void Sessions(Tally tally)
        {
            using (var peer = new WirePeer())
            using (var orvex = new OrvexClient(peer.BaseUrl))
            {
                var logins = new[]
                {
                    WirePeer.Reply("200 OK", $"{{\"user\":\"ada\",\"token\":\"{PeerToken}\"}}"),
                    // A server that does not know token mode: a cookie, and no token.
                    WirePeer.Reply("200 OK", "{\"user\":\"ada\"}", $"Set-Cookie: orvex_session={PeerToken.Replace('5', '6')}; Path=/; HttpOnly\r\n"),
                    WirePeer.Reply("200 OK", $"{{\"user\":\"ada\",\"token\":\"{PeerToken.ToUpperInvariant()}\"}}"),
                    WirePeer.Reply("200 OK", $"{{\"user\":\"ada\",\"token\":\"{PeerToken}\\r\\nX-Injected: 1\"}}"),
                };
                int login = 0;
                string nextReply = "";
                peer.Answer = request =>
                {
                    if (request.Line.StartsWith("POST /api/login ")) return logins[login++];
                    if (nextReply == "not signed in") return WirePeer.Reply("401 Unauthorized", "{\"error\":\"not signed in\"}");
                    if (nextReply == "wrong") return WirePeer.Reply("401 Unauthorized", "{\"error\":\"wrong name or password\"}");
                    return WirePeer.Reply("200 OK", "{\"user\":\"ada\"}");
                };
                tally.Result("a login with a token", Wait(orvex.LogInAsync("ada", "pw12")), 200, "");
                for (int i = 1; i < logins.Length; i++)
                {
                    OrvexResult got = Wait(orvex.LogInAsync("ada", "pw12"));
                    tally.Check($"login {i} without a token of the server's form is no sign-in",
                        got.Status == 200 && !got.Ok && got.Error.Contains("no session token") && got.Text == "" && got.User == "", got.ToString());
                    tally.Equal($"login {i} leaves the token held", PeerToken, orvex.Token);
                }
                Wait(orvex.MeAsync());
                var last = peer.Seen.Last();
                tally.Equal("the cookie offered was not taken", 0, last.Headers("Cookie").Count);
                tally.Equal("nothing else reached a header", $"Authorization: Bearer {PeerToken}", string.Join("|", last.Headers("Authorization")));
                tally.Check("no injected line", peer.Seen.All(r => !r.Head.Contains("X-Injected")));

                nextReply = "wrong";
                tally.Result("a wrong password", Wait(orvex.DeleteAccountAsync("nope")), 401, "wrong name or password");
                tally.Equal("keeps the token", PeerToken, orvex.Token);
                nextReply = "not signed in";
                tally.Result("a session the server no longer knows", Wait(orvex.MeAsync()), 401, "not signed in");
                tally.Equal("the token is forgotten", "", orvex.Token);
                Wait(orvex.MeAsync());
                tally.Equal("and not sent again", 0, peer.Seen.Last().Headers("Authorization").Count);

                // The calls that end the session forget it: logout whatever the reply, the others on a 200.
                var ending = new (string Name, Func<Task<OrvexResult>> Call, string Reply, bool Forgets)[]
                {
                    ("logout, 200", orvex.LogOutAsync, "", true),
                    ("logout, no reply", orvex.LogOutAsync, "close", true),
                    ("logout everywhere, 200", orvex.LogOutAllAsync, "", true),
                    ("logout everywhere, no reply", orvex.LogOutAllAsync, "close", false),
                    ("delete, 200", () => orvex.DeleteAccountAsync("pw12"), "", true),
                    ("delete, wrong password", () => orvex.DeleteAccountAsync("pw12"), "wrong", false),
                    ("password change, 200", () => orvex.ChangePasswordAsync("pw12", "pw34"), "", false),
                };
                foreach (var row in ending)
                {
                    var (name, call, reply, forgets) = row;
                    orvex.Token = PeerToken;
                    peer.Answer = request => reply == "close" ? null
                        : reply == "wrong" ? WirePeer.Reply("401 Unauthorized", "{\"error\":\"wrong name or password\"}")
                        : WirePeer.Reply("200 OK", "{\"ok\":true}");
                    Wait(call());
                    tally.Equal($"{name}: token after it", forgets ? "" : PeerToken, orvex.Token);
                }
            }
        }

        internal static void Refusals(Tally tally)
        {
            using (var peer = new WirePeer())
            using (var orvex = new OrvexClient(peer.BaseUrl))
            {
                peer.Answer = _ => WirePeer.Reply("200 OK", "{\"bytes\":2,\"ok\":true}");
                const int cap = OrvexClient.MaxWorldBytes;
                // One byte over the cap in fewer characters than the cap: only a count of bytes refuses it.
                string over = "\"" + new string('é', cap / 2 - 1) + "x\"";
                var badVersions = new[] { "abc", "\"a b\"", "\"a\r\nX-Injected: 1\"", "W/abc", "\"", "W/\"", "\"\"x", "\"é\"", "\"a\"b\"", " \"a\"", "w/\"a\"", "**" };
                foreach (string version in badVersions)
                {
                    foreach (var row in new (string, Func<Task<OrvexResult>>)[]
                    {
                        ("save", () => orvex.SaveWorldTextAsync("{}", version)),
                        ("load", () => orvex.LoadWorldTextAsync(version)),
                    })
                    {
                        var (name, call) = row;
                        OrvexResult got = Wait(call());
                        tally.Check($"{name} with version {Tally.Show(version)} refused", got.Status == 0 && got.Error.Contains("takes a version"), got.ToString());
                    }
                }
                var worlds = new (string Name, Func<Task<OrvexResult>> Call, string Error)[]
                {
                    ("one byte over 4 MiB", () => orvex.SaveWorldTextAsync(over), $"world is {cap + 1} bytes; the server takes at most {cap}"),
                    ("a lone surrogate", () => orvex.SaveWorldTextAsync("\"\ud83d\""), "the world holds a lone surrogate, which UTF-8 cannot carry"),
                    ("null", () => orvex.SaveWorldTextAsync(null), "SaveWorldTextAsync takes JSON text, not null"),
                    ("a null name", () => orvex.SignUpAsync(null, "pw12"), "the name and the password must be text without lone surrogates, not null"),
                    ("a password with a lone surrogate", () => orvex.LogInAsync("ada", "pw\udc00"), "the name and the password must be text without lone surrogates, not null"),
                    ("a null new password", () => orvex.ChangePasswordAsync("pw12", null), "the passwords must be text without lone surrogates, not null"),
                    ("a null password to delete", () => orvex.DeleteAccountAsync(null), "the password must be text without lone surrogates, not null"),
                };
                foreach (var row in worlds)
                {
                    var (name, call, error) = row;
                    tally.Result($"{name} refused", Wait(call()), 0, error);
                }
                tally.Equal("nothing refused reached the peer", 0, peer.Seen.Count);

                var good = new[] { null, "", "*", "\"\"", "\"015abd7f5cc57a2dd94b7590f04ad808\"", "W/\"x\"", "\"!#~\"" };
                foreach (string version in good) tally.Result($"save with version {Tally.Show(version)} sent", Wait(orvex.SaveWorldTextAsync("{}", version)), 200, "");
                string atCap = "\"" + new string('é', cap / 2 - 2) + "xx\"";
                tally.Result("exactly 4 MiB sent", Wait(orvex.SaveWorldTextAsync(atCap)), 200, "");
                tally.Equal("each sent once", good.Length + 1, peer.Seen.Count);
            }
        }

        internal static void NoServer(Tally tally)
        {
            int closedPort;
            var probe = new System.Net.Sockets.TcpListener(System.Net.IPAddress.Loopback, 0);
            probe.Start();
            closedPort = ((System.Net.IPEndPoint)probe.LocalEndpoint).Port;
            probe.Stop();
            using (var orvex = new OrvexClient($"http://127.0.0.1:{closedPort}"))
            {
                orvex.Token = PeerToken;
                var calls = new (string, Func<Task<OrvexResult>>)[]
                {
                    ("signup", () => orvex.SignUpAsync("ada", "pw12")), ("me", orvex.MeAsync),
                    ("load", () => orvex.LoadWorldTextAsync()), ("save", () => orvex.SaveWorldTextAsync("{}")),
                    ("password", () => orvex.ChangePasswordAsync("pw12", "pw34")),
                };
                foreach (var row in calls)
                {
                    var (name, call) = row;
                    OrvexResult got = Wait(call());
                    tally.Check($"{name}: status 0, not a throw", got.Status == 0 && !got.Ok && got.Error.StartsWith("no reply: "), got.ToString());
                }
                tally.Equal("no reply keeps the token", PeerToken, orvex.Token);
            }

            var disposed = new OrvexClient($"http://127.0.0.1:{closedPort}");
            disposed.Dispose();
            tally.Result("a call after Dispose", Wait(disposed.MeAsync()), 0, "the client was disposed");

            using (var silent = new WirePeer())
            using (var http = new HttpClient { Timeout = TimeSpan.FromSeconds(1) })
            {
                silent.Answer = _ =>
                {
                    Thread.Sleep(5000);
                    return null;
                };
                // A given HttpClient is used as it is, its timeout too, and outlives the kit.
                using (var orvex = new OrvexClient(silent.BaseUrl, http)) tally.Result("a timeout", Wait(orvex.MeAsync()), 0, "no reply in time (the call timed out)");
                tally.Check("the given HttpClient still works after the kit's Dispose",
                    Wait(new OrvexClient(silent.BaseUrl, http).MeAsync()).Error.Contains("timed out"));
            }

            foreach (string url in new[] { "", "api.example.com", "ftp://example.com", "http://example.com/?a=1", "http://example.com/#x", null })
            {
                bool threw = false;
                try
                {
                    new OrvexClient(url).Dispose();
                }
                catch (ArgumentException)
                {
                    threw = true;
                }
                tally.Check($"base URL {Tally.Show(url)} refused", threw);
            }
        }

        // The kit's own steps run off the game's thread: the game's await is
        // the only post to it, and the game goes on there.
        internal static void OnTheGamesThread(Tally tally)
        {
            using (var peer = new WirePeer())
            using (var orvex = new OrvexClient(peer.BaseUrl))
            {
                peer.Answer = request => request.Line.StartsWith("POST /api/login ")
                    ? WirePeer.Reply("200 OK", $"{{\"user\":\"ada\",\"token\":\"{PeerToken}\"}}")
                    : WirePeer.Reply("200 OK", "{\"user\":\"ada\"}");
                var main = new MainThread();
                int gameThread = Thread.CurrentThread.ManagedThreadId;
                var after = new int[2];
                main.Run(async () =>
                {
                    OrvexResult login = await orvex.LogInAsync("ada", "pw12");
                    after[0] = Thread.CurrentThread.ManagedThreadId;
                    if (login.Ok) await orvex.MeAsync();
                    after[1] = Thread.CurrentThread.ManagedThreadId;
                });
                tally.Equal("the game goes on on its thread after each call", $"{gameThread} {gameThread}", $"{after[0]} {after[1]}");
                // A call that ended before its await was reached posts nothing.
                tally.Check("at most one post per awaited call", main.Posts <= 2, $"{main.Posts} posts");

                // A game that blocks its thread on a call's result, with its context set.
                bool done = false;
                new MainThread().Run(() =>
                {
                    done = orvex.MeAsync().Wait(TimeSpan.FromSeconds(30));
                    return Task.CompletedTask;
                });
                tally.Check("waiting on the game's thread does not deadlock", done);
            }
        }
    }
}
