// The kit against the real server (whichever storage it runs on): accounts,
// worlds and their versions between two devices, the self-service calls,
// and the server's own 429.
//
// The signup and login budget is 20 attempts a minute per client, and every
// client here is 127.0.0.1: the steps before the last one make at most 16,
// so only the last one, which asks for it, meets the limit.

using System;
using System.Linq;
using System.Net.Http;
using System.Security.Cryptography;
using System.Text;
using System.Threading.Tasks;

namespace Orvex.Tests
{
    internal sealed class ServerScenario
    {
        private const string Pass = "correct horse";
        private readonly string baseUrl;
        private readonly Tally tally;

        internal ServerScenario(string baseUrl, Tally tally)
        {
            this.baseUrl = baseUrl;
            this.tally = tally;
        }

        private static OrvexResult Wait(Task<OrvexResult> call) => call.GetAwaiter().GetResult();

        // The server's version of a text: 16 bytes of the SHA-256 of its UTF-8, in hex, quoted.
        private static string VersionOf(string text)
        {
            using (var sha = SHA256.Create())
            {
                byte[] hash = sha.ComputeHash(Encoding.UTF8.GetBytes(text));
                return "\"" + string.Concat(hash.Take(16).Select(b => b.ToString("x2"))) + "\"";
            }
        }

        // Over 32 KiB, so the reply comes chunked; white space, number
        // spelling and characters of every UTF-8 length must come back as sent.
        private static string BigWorld()
        {
            var rooms = Enumerable.Range(0, 2000).Select(i =>
                $"{{\"id\": {i}, \"name\": \"Raum {i} — café 東京 🐉\", \"pos\": [{i}.50, -{i}e0],\r\n\t\"tags\": [\"a\", \"\\u00e9\\n\"]}}");
            return "{\"rooms\": [\n" + string.Join(",\n", rooms) + "\n], \"seed\": 1.0e-3}\n";
        }

        internal void Run(bool waitOutIdleClose)
        {
            using (var a = new OrvexClient(baseUrl))
            using (var b = new OrvexClient(baseUrl))
            {
                tally.Run("accounts", () => Accounts(a, b));                      // 4 attempts
                tally.Run("one world, two devices", () => Worlds(a, b));          // 1
                tally.Run("large worlds", () => LargeWorlds(a));
                if (waitOutIdleClose) tally.Run("after the server closed an idle connection", () => AfterIdleClose(a));
                tally.Run("the account's own changes", () => SelfService(a, b));  // 11
                tally.Run("the server's 429", () => SlowedDown(a));
            }
        }

        private void Accounts(OrvexClient a, OrvexClient b)
        {
            tally.Result("me, signed out", Wait(a.MeAsync()), 401, "not signed in");
            OrvexResult signup = Wait(a.SignUpAsync("  Ada ", Pass));
            tally.Result("signup", signup, 200, "");
            tally.Equal("signup: the name as the server keeps it", "ada", signup.User);
            tally.Equal("signup: the reply without its token", "{\"user\":\"ada\"}", signup.Text);
            tally.Check("signup: a token of the server's form", OrvexClient.IsSessionToken(a.Token), a.Token);
            tally.Result("signup of a taken name", Wait(b.SignUpAsync("ada", Pass)), 409, "that name is taken");
            tally.Equal("a refused signup holds no token", "", b.Token);
            tally.Result("signup of a bad name", Wait(b.SignUpAsync("a", Pass)), 400, "username: 2-20 chars, a-z 0-9 _ -");
            OrvexResult me = Wait(a.MeAsync());
            tally.Result("me", me, 200, "");
            tally.Equal("me: the user", "ada", me.User);
            tally.Result("login, wrong password", Wait(b.LogInAsync("ada", "wrong horse")), 401, "wrong name or password");
            tally.Equal("a refused login holds no token", "", b.Token);
        }

        private void Worlds(OrvexClient a, OrvexClient b)
        {
            OrvexResult nothing = Wait(a.LoadWorldTextAsync());
            tally.Result("load before the first save", nothing, 404, "no saved world yet");
            tally.Equal("no version without a world", "", nothing.Version);
            tally.Result("save of text that is not JSON", Wait(a.SaveWorldTextAsync("{\"level\": ")), 400, "not valid JSON");

            string first = "{\"level\": 3, \"hero\": {\"name\": \"Ada\", \"hp\": 1.50e1}}";
            OrvexResult saved = Wait(a.SaveWorldTextAsync(first));
            tally.Result("save", saved, 200, "");
            tally.Equal("save: the version of what was stored", VersionOf(first), saved.Version);
            tally.Equal("save: the reply", $"{{\"bytes\":{Encoding.UTF8.GetByteCount(first)},\"ok\":true}}", saved.Text);
            OrvexResult loaded = Wait(a.LoadWorldTextAsync());
            tally.Result("load", loaded, 200, "");
            tally.Equal("load: the world exactly as saved", first, loaded.Text);
            tally.Equal("load: its version", saved.Version, loaded.Version);
            OrvexResult unchanged = Wait(a.LoadWorldTextAsync(loaded.Version));
            tally.Check("load of the version held: 304, no body",
                unchanged.Status == 304 && unchanged.Unchanged && !unchanged.Ok && !unchanged.Conflict && unchanged.Text == "" && unchanged.Error == "",
                unchanged.ToString());
            tally.Equal("304: the version", saved.Version, unchanged.Version);
            tally.Equal("304 for a weak form of it too", 304, Wait(a.LoadWorldTextAsync("W/" + saved.Version)).Status);

            // The second device signs in to the same account, reads, and saves first.
            tally.Result("device b: login", Wait(b.LogInAsync("ada", Pass)), 200, "");
            tally.Check("each device its own session", a.Token != b.Token && OrvexClient.IsSessionToken(b.Token));
            OrvexResult onB = Wait(b.LoadWorldTextAsync());
            tally.Equal("device b reads the same version", saved.Version, onB.Version);
            string second = "{\"level\": 4, \"device\": \"b\"}";
            OrvexResult savedOnB = Wait(b.SaveWorldTextAsync(second, onB.Version));
            tally.Result("device b saves over the version it read", savedOnB, 200, "");
            tally.Equal("device b: the new version", VersionOf(second), savedOnB.Version);

            OrvexResult stale = Wait(a.SaveWorldTextAsync("{\"level\": 5, \"device\": \"a\"}", loaded.Version));
            tally.Check("device a's save over the old version: 412, a conflict",
                stale.Status == 412 && stale.Conflict && !stale.Ok && !stale.Unchanged && stale.Error == "world changed since you read it" && stale.Version == "",
                stale.ToString());
            OrvexResult changed = Wait(a.LoadWorldTextAsync(loaded.Version));
            tally.Result("device a reads again with its old version", changed, 200, "");
            tally.Equal("it gets b's world: the stale save stored nothing", second, changed.Text);
            tally.Equal("with b's version", savedOnB.Version, changed.Version);
            OrvexResult any = Wait(a.SaveWorldTextAsync(first, "*"));
            tally.Result("a save over any version", any, 200, "");
            tally.Equal("its version", VersionOf(first), any.Version);
            tally.Equal("b's old version is now a conflict", 412, Wait(b.SaveWorldTextAsync(second, savedOnB.Version)).Status);
            tally.Equal("and the world is a's", first, Wait(b.LoadWorldTextAsync()).Text);
        }

        private void LargeWorlds(OrvexClient a)
        {
            string big = BigWorld();
            OrvexResult saved = Wait(a.SaveWorldTextAsync(big));
            tally.Result("save of a large world", saved, 200, "");
            OrvexResult loaded = Wait(a.LoadWorldTextAsync());
            tally.Check("it comes back character for character", loaded.Ok && loaded.Text == big, $"{loaded.Text.Length} characters, {big.Length} sent");
            tally.Equal("its version is of its UTF-8 bytes", VersionOf(big), loaded.Version);

            const int cap = OrvexClient.MaxWorldBytes;
            string atCap = "\"" + new string('é', cap / 2 - 3) + "🐉\"";
            tally.Equal("the world at the cap is 4 MiB of UTF-8", cap, Encoding.UTF8.GetByteCount(atCap));
            tally.Result("exactly 4 MiB is taken", Wait(a.SaveWorldTextAsync(atCap)), 200, "");
            string over = atCap.Substring(0, atCap.Length - 1) + "x\"";
            tally.Result("one byte more is refused before sending", Wait(a.SaveWorldTextAsync(over)), 0,
                $"world is {cap + 1} bytes; the server takes at most {cap}");
            OrvexResult kept = Wait(a.LoadWorldTextAsync());
            tally.Check("the world at the cap is what is stored", kept.Ok && kept.Text == atCap && kept.Version == VersionOf(atCap), kept.ToString());
        }

        private void AfterIdleClose(OrvexClient a)
        {
            System.Threading.Thread.Sleep(TimeSpan.FromSeconds(32));
            tally.Result("a read on a connection the server closed while idle", Wait(a.MeAsync()), 200, "");
            System.Threading.Thread.Sleep(TimeSpan.FromSeconds(32));
            tally.Result("a save likewise", Wait(a.SaveWorldTextAsync("[\"after idle\"]")), 200, "");
        }

        private void SelfService(OrvexClient a, OrvexClient b)
        {
            // A third device restores a's session from its token, as a game does between runs.
            using (var restored = new OrvexClient(baseUrl) { Token = a.Token })
            {
                tally.Equal("a restored token signs in", "ada", Wait(restored.MeAsync()).User);
            }

            string newPass = "pa\"ss\\wörd 🐉\n";
            tally.Result("password change, wrong current one", Wait(a.ChangePasswordAsync("wrong horse", newPass)), 401, "wrong name or password");
            tally.Check("a wrong password keeps the session", OrvexClient.IsSessionToken(a.Token));
            tally.Result("password change to a short one", Wait(a.ChangePasswordAsync(Pass, "abc")), 400, "password: at least 4 characters");
            string before = a.Token;
            tally.Result("password change", Wait(a.ChangePasswordAsync(Pass, newPass)), 200, "");
            tally.Equal("this session stays", before, a.Token);
            tally.Result("this device is still signed in", Wait(a.MeAsync()), 200, "");
            tally.Result("the other device's session ended", Wait(b.MeAsync()), 401, "not signed in");
            tally.Equal("and the kit forgot it", "", b.Token);
            tally.Result("the old password is gone", Wait(b.LogInAsync("ada", Pass)), 401, "wrong name or password");
            tally.Result("the new one, escapes and all, signs in", Wait(b.LogInAsync("ada", newPass)), 200, "");

            tally.Result("sign out everywhere", Wait(a.LogOutAllAsync()), 200, "");
            tally.Equal("forgets the token", "", a.Token);
            tally.Result("the other device is signed out too", Wait(b.MeAsync()), 401, "not signed in");

            tally.Result("login", Wait(a.LogInAsync("ada", newPass)), 200, "");
            string ended = a.Token;
            tally.Result("logout", Wait(a.LogOutAsync()), 200, "");
            tally.Equal("logout forgets the token", "", a.Token);
            a.Token = ended;
            tally.Result("a logged-out token, set again", Wait(a.MeAsync()), 401, "not signed in");

            tally.Result("login again", Wait(a.LogInAsync("ada", newPass)), 200, "");
            tally.Result("delete with a wrong password", Wait(a.DeleteAccountAsync(Pass)), 401, "wrong name or password");
            tally.Check("keeps the session", OrvexClient.IsSessionToken(a.Token));
            tally.Result("delete", Wait(a.DeleteAccountAsync(newPass)), 200, "");
            tally.Equal("delete forgets the token", "", a.Token);
            tally.Result("the account is gone", Wait(a.LogInAsync("ada", newPass)), 401, "wrong name or password");
            tally.Result("its name is free", Wait(a.SignUpAsync("ada", Pass)), 200, "");
            tally.Result("and the new account has no world", Wait(a.LoadWorldTextAsync()), 404, "no saved world yet");
        }

        // Wrong logins until the server slows this client down; its
        // Retry-After, read by a plain request right after, is the kit's.
        private void SlowedDown(OrvexClient a)
        {
            OrvexResult got = null;
            for (int attempt = 0; attempt < 45; attempt++)
            {
                got = Wait(a.LogInAsync("ada", "wrong horse"));
                if (got.Status != 401) break;
            }
            tally.Result("a login past the budget", got, 429, "slow down a little");
            tally.Check("RetryAfter within the minute", got.RetryAfter >= 1 && got.RetryAfter <= 60, got.RetryAfter.ToString());
            using (var http = new HttpClient())
            {
                var body = new StringContent("{\"user\":\"ada\",\"pass\":\"wrong horse\"}", Encoding.UTF8, "application/json");
                HttpResponseMessage raw = http.PostAsync(baseUrl + "/api/login", body).GetAwaiter().GetResult();
                tally.Equal("still slowed down", 429, (int)raw.StatusCode);
                double header = raw.Headers.RetryAfter?.Delta?.TotalSeconds ?? -1;
                tally.Check("RetryAfter is the server's Retry-After", Math.Abs(header - got.RetryAfter) <= 1, $"kit {got.RetryAfter}, header {header}");
            }
            tally.Check("a 429 keeps the session", OrvexClient.IsSessionToken(a.Token));
        }
    }
}
