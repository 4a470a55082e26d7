// A loopback HTTP/1.1 peer that shows what the kit puts on the wire and how
// it takes replies the real server does not give on demand (a 503, a
// proxy's page, a server without token mode, a connection cut mid-reply).
// It keeps each request it read; `Answer` decides each reply from the
// request. The accept loop owns the sockets; Seen is locked.

using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading.Tasks;

namespace Orvex.Tests
{
    internal sealed class WireRequest
    {
        internal string Head = "";
        internal string Body = "";

        internal string Line => Head.Split(new[] { "\r\n" }, StringSplitOptions.None)[0];

        /// <summary>The header lines named <paramref name="name"/>, whole, as sent.</summary>
        internal List<string> Headers(string name)
        {
            var lines = new List<string>();
            foreach (string line in Head.Split(new[] { "\r\n" }, StringSplitOptions.None))
            {
                if (line.StartsWith(name + ":", StringComparison.OrdinalIgnoreCase)) lines.Add(line);
            }
            return lines;
        }
    }

    internal sealed class WirePeer : IDisposable
    {
        private readonly TcpListener listener = new TcpListener(IPAddress.Loopback, 0);
        private readonly List<WireRequest> seen = new List<WireRequest>();

        /// <summary>The reply's bytes for a request; null: close the connection without one.</summary>
        internal Func<WireRequest, byte[]> Answer = _ => Reply("404 Not Found", "{\"error\":\"not found\"}");

        /// <summary>Close each connection after its first reply, so that a reply cut short ends there.</summary>
        internal volatile bool CloseAfterReply;

        internal WirePeer()
        {
            listener.Start();
            Task.Run(AcceptLoop);
        }

        internal string BaseUrl => $"http://127.0.0.1:{((IPEndPoint)listener.LocalEndpoint).Port}";

        internal List<WireRequest> Seen
        {
            get
            {
                lock (seen) return new List<WireRequest>(seen);
            }
        }

        internal static byte[] Reply(string status, string body, string extraHeaders = "", string type = "application/json")
        {
            byte[] content = Encoding.UTF8.GetBytes(body);
            string head = $"HTTP/1.1 {status}\r\nContent-Type: {type}\r\nContent-Length: {content.Length}\r\n{extraHeaders}\r\n";
            byte[] bytes = new byte[Encoding.ASCII.GetByteCount(head) + content.Length];
            Encoding.ASCII.GetBytes(head, 0, head.Length, bytes, 0);
            content.CopyTo(bytes, bytes.Length - content.Length);
            return bytes;
        }

        public void Dispose() => listener.Stop();

        private async Task AcceptLoop()
        {
            for (;;)
            {
                TcpClient connection;
                try
                {
                    connection = await listener.AcceptTcpClientAsync();
                }
                catch (Exception)
                {
                    return;  // stopped
                }
                _ = Task.Run(() => Serve(connection));
            }
        }

        private void Serve(TcpClient connection)
        {
            using (connection)
            using (NetworkStream stream = connection.GetStream())
            {
                try
                {
                    for (;;)
                    {
                        WireRequest request = Read(stream);
                        if (request == null) return;
                        lock (seen) seen.Add(request);
                        byte[] reply = Answer(request);
                        if (reply == null) return;
                        stream.Write(reply, 0, reply.Length);
                        if (CloseAfterReply) return;
                    }
                }
                catch (IOException)
                {
                    // the kit went away
                }
            }
        }

        // One request with a Content-Length body (all the kit sends); null at
        // the end of the connection.
        private static WireRequest Read(Stream stream)
        {
            var head = new MemoryStream();
            int matched = 0;
            while (matched < 4)
            {
                int b = stream.ReadByte();
                if (b < 0) return null;
                head.WriteByte((byte)b);
                matched = b == "\r\n\r\n"[matched] ? matched + 1 : b == '\r' ? 1 : 0;
            }
            var request = new WireRequest { Head = Encoding.UTF8.GetString(head.ToArray()).TrimEnd('\r', '\n') };
            int length = 0;
            foreach (string line in request.Headers("Content-Length")) length = int.Parse(line.Substring(15).Trim());
            var body = new byte[length];
            for (int got = 0; got < length;)
            {
                int n = stream.Read(body, got, length - got);
                if (n <= 0) return null;
                got += n;
            }
            request.Body = Encoding.UTF8.GetString(body);
            return request;
        }
    }
}
