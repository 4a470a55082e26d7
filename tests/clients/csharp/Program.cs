// The C# kit's test program, for Mono or .NET:
//
//     mono kit_tests.exe local                  the JSON code, a peer of its own, no server
//     mono kit_tests.exe server URL [idle]      against the server at URL; with idle, also
//                                               after it closed idle connections (about 65 s)
//
// It prints each failure, ends with "N passed, N failed", and exits 1 on any failure.

using System;

namespace Orvex.Tests
{
    internal static class Program
    {
        private static int Main(string[] args)
        {
            var tally = new Tally();
            if (args.Length == 1 && args[0] == "local")
            {
                tally.Run("JSON reader", () => JsonCases.Reader(tally));
                tally.Run("JSON writer", () => JsonCases.Writer(tally));
                tally.Run("session tokens", () => JsonCases.Tokens(tally));
                tally.Run("on the wire", () => LocalCases.OnTheWire(tally));
                tally.Run("replies", () => LocalCases.Replies(tally));
                tally.Run("sessions", () => LocalCases.Sessions(tally));
                tally.Run("refused before sending", () => LocalCases.Refusals(tally));
                tally.Run("no server", () => LocalCases.NoServer(tally));
                tally.Run("on the game's thread", () => LocalCases.OnTheGamesThread(tally));
            }
            else if ((args.Length == 2 || (args.Length == 3 && args[2] == "idle")) && args[0] == "server")
            {
                new ServerScenario(args[1].TrimEnd('/'), tally).Run(args.Length == 3);
            }
            else
            {
                Console.Error.WriteLine("usage: kit_tests.exe local | server URL [idle]");
                return 2;
            }
            return tally.Finish();
        }
    }
}
