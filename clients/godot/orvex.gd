# Client for the orvex-strov server, for Godot 3.2 and later 3.x.
#
# Add it as an autoload (Project Settings > AutoLoad, name "Orvex"), set
# `host` and `port`, then call it from any script:
#
#     var reply = yield(Orvex.login("ada", "correct horse"), "completed")
#     if reply.ok:
#         print("signed in as ", reply.body.user)
#
# Every call returns an `OrvexCall` at once; its `completed` signal carries
# the result (also kept in `call.result` once `call.done`):
#
#     status  HTTP status, or 0 when no reply came (refused here, no
#             connection, timed out, connection lost)
#     ok      status == 200
#     body    the decoded JSON reply (the world itself for load_world), or null
#     text    the reply body as it came, as text
#     error   "" when ok; otherwise the server's message, or one of this
#             script's own when status is 0
#     retry_after  on a 429 or a 503, the seconds to wait before trying
#             again (the reply's Retry-After, 1 when it named none); else 0
#
# The world calls' results also hold the world's version, to tell two
# devices' saves apart:
#
#     version    the stored world's version (its ETag as sent) after a 200
#                or a 304; "" otherwise
#     unchanged  a 304: the world is still the version given to load_world,
#                and no body came
#     conflict   a 412: the world changed since the version given to
#                save_world; nothing was saved
#
# Calls made while one is in flight wait their turn: there is one connection,
# kept open between calls and opened again when the server has closed it, or
# when `host`, `port`, `use_tls` or `verify_tls_host` changed. A session
# belongs to the server that gave it: after a change of `host`, `port` or
# `use_tls` the client forgets it, and never sends it elsewhere.
#
# The session goes as the cookie the server sets, or, with `token_mode`, as
# `Authorization: Bearer`: signup and login then ask for the token in the
# reply body, and no cookie is read or sent. Token mode is what an HTML5
# export on another site than the server needs.
extends Node

const SESSION_COOKIE = "orvex_session"
# The server reads only this much of a body; a longer one would be refused
# as invalid JSON, and Godot 3.2 loses that reply anyway.
const MAX_WORLD_BYTES = 4194304
const WORLD_PATH = "/api/world"
const SIGN_IN_PATHS = ["/api/signup", "/api/login"]
# Calls that need a session: a 401 "not signed in" from them means the
# server no longer knows the token.
const SESSION_PATHS = ["/api/me", "/api/world", "/api/password", "/api/logout-all", "/api/account/delete"]

export var host = "127.0.0.1"
export var port = 8200
export var use_tls = false
export var verify_tls_host = true
# Ask for the session token in signup's and login's reply and send it as a
# bearer header, never as a cookie. Set it before signing in.
export var token_mode = false
# Seconds a call may take from its turn to its last byte.
export var timeout_seconds = 30.0

# How many connections this client has opened; for diagnostics.
var connections_opened = 0

var _http = HTTPClient.new()
# Where the open connection goes, as _endpoint() and _server() gave it when
# it was opened.
var _connected_to = []
var _connected_server = []
var _session = ""
# The server the session came from, as _server() gave it then.
var _session_from = []
# In an HTML5 export the browser makes the requests: it keeps the session
# cookie itself, hides Set-Cookie from the game and drops a Cookie header the
# game sets. Outside token mode the kit then leaves the session to it, and
# knows only what the replies said.
var _in_browser = OS.has_feature("JavaScript")
var _signed_in_by_browser = false
var _busy = false
var _warned_clear_text = false

signal _turn_free


# What a call returns: wait for `completed`, or read `result` once `done`.
class OrvexCall:
	extends Reference
	signal completed(result)
	var done = false
	var result = null

	func _finish(value):
		result = value
		done = true
		emit_signal("completed", value)


func _init():
	# Large replies come in fewer pieces than the default 4 KiB.
	_http.set_read_chunk_size(65536)


func signup(user, password):
	# Not retried on a lost connection: the account may exist by then.
	return _start(HTTPClient.METHOD_POST, "/api/signup", _credentials(user, password), false)


func login(user, password):
	return _start(HTTPClient.METHOD_POST, "/api/login", _credentials(user, password), true)


# Ends the session on the server; this client forgets it whatever the reply.
func logout():
	return _start(HTTPClient.METHOD_POST, "/api/logout", PoolByteArray(), true)


func me():
	return _start(HTTPClient.METHOD_GET, "/api/me", PoolByteArray(), true)


# Changes the account's password: every other session of the account ends
# (other devices sign in again), this one stays. A wrong `current` is a 401
# "wrong name or password". Not sent twice: a retry after a lost reply
# would meet the new password.
func change_password(current, new_password):
	var body = JSON.print({"pass": String(current), "new": String(new_password)}).to_utf8()
	return _start(HTTPClient.METHOD_POST, "/api/password", _with_clear_text_warning(body), false)


# Ends every session of the account, this one included.
func logout_all():
	return _start(HTTPClient.METHOD_POST, "/api/logout-all", PoolByteArray(), true)


# Deletes the account for good: its world and every session go, and the
# name is free again. The client forgets the session once it is done.
func delete_account(current):
	var body = JSON.print({"pass": String(current)}).to_utf8()
	return _start(HTTPClient.METHOD_POST, "/api/account/delete", _with_clear_text_warning(body), false)


# `body` is the world decoded (numbers come back as floats); `text` is the
# document exactly as saved; `version` is its version. Given the version the
# game holds, a world still at that version comes back `unchanged`, without
# its body.
func load_world(if_none_match = ""):
	if not _is_version_or_none(if_none_match):
		return _refuse(_bad_version("load_world"), true)
	var headers = [] if if_none_match == "" else ["If-None-Match: " + if_none_match]
	return _start(HTTPClient.METHOD_GET, WORLD_PATH, PoolByteArray(), true, headers, if_none_match)


# Saves a Dictionary or an Array as JSON (JSON.print: Godot types such as
# Vector2 become strings, floats keep 14 significant digits). With `if_match`,
# the version this save replaces (from load_world or the last save), a world
# changed meanwhile is kept and the result is a `conflict`; "*" saves over
# any stored world, but not where there is none.
func save_world(world, if_match = ""):
	if typeof(world) != TYPE_DICTIONARY and typeof(world) != TYPE_ARRAY:
		return _refuse("save_world takes a Dictionary or an Array; use save_world_text for other JSON", true)
	return save_world_text(JSON.print(world), if_match)


# Saves `json_text` as it is, byte for byte; `if_match` as for save_world.
func save_world_text(json_text, if_match = ""):
	if not _is_version_or_none(if_match):
		return _refuse(_bad_version("save_world"), true)
	var bytes = String(json_text).to_utf8()
	if bytes.size() > MAX_WORLD_BYTES:
		return _refuse("world is %d bytes; the server takes at most %d" % [bytes.size(), MAX_WORLD_BYTES], true)
	var headers = [] if if_match == "" else ["If-Match: " + if_match]
	return _start(HTTPClient.METHOD_PUT, WORLD_PATH, bytes, true, headers, "")


# The session token, to keep between runs of the game ("" when signed out).
# The server forgets every session when it restarts. Always "" in a browser
# outside token mode, where the browser keeps the token where no script can
# read it; "" too once `host`, `port` or `use_tls` no longer name the server
# that gave it.
func get_session():
	_forget_session_of_another_server()
	return _session


# Restores a token from get_session, for the server `host`, `port` and
# `use_tls` name now. Takes only what the server hands out,
# 64 lower-case hexadecimal characters, or "" to forget the session; refuses
# anything else (another type, upper case, white space, a line break that
# would end the Cookie header) with a push_error, keeps the session it had
# and returns false. True when taken. Refused in a browser outside token
# mode: the game can neither set nor clear the browser's cookie (logout ends
# the session).
func set_session(token):
	if _browser_keeps_session():
		push_error("Orvex.set_session: in a browser the browser keeps the session; refused")
		return false
	if typeof(token) != TYPE_STRING or not (token == "" or _is_session_token(token)):
		push_error("Orvex.set_session: a token is 64 lower-case hexadecimal characters, or \"\"; refused")
		return false
	_session = token
	_session_from = _server()
	return true


func is_signed_in():
	_forget_session_of_another_server()
	return _signed_in_by_browser if _browser_keeps_session() else _session != ""


# Closes the connection; the next call opens a new one.
func disconnect_from_server():
	_http.close()


func _browser_keeps_session():
	return _in_browser and not token_mode


# The server: host (in lower case, as names are compared), port, use_tls.
func _server():
	return [String(host).to_lower(), int(port), bool(use_tls)]


# The server and how its certificate is checked: a connection is for these.
func _endpoint():
	return _server() + [bool(verify_tls_host)]


# The session, and what the replies said of it, belong to one server; a
# token of another's would be offered to whoever `host` names now.
func _forget_session_of_another_server():
	if _session_from != _server():
		_session = ""
		_session_from = _server()
		_signed_in_by_browser = false


func _credentials(user, password):
	var fields = {"user": String(user), "pass": String(password)}
	if token_mode:
		fields["token"] = true
	return _with_clear_text_warning(JSON.print(fields).to_utf8())


# A password sent without TLS can be read by anyone on the way; on the
# machine itself there is no way. Said once, at the first such call.
func _with_clear_text_warning(body):
	if not use_tls and not _warned_clear_text and not _is_loopback(host):
		_warned_clear_text = true
		push_warning("Orvex: use_tls is false, so passwords go to %s in clear text; set use_tls for a server on another machine" % host)
	return body


# 127.0.0.0/8, ::1 in any spelling, or localhost: names that never leave
# the machine. Anything else is taken to be remote.
static func _is_loopback(name):
	var text = String(name).strip_edges().to_lower()
	if text.begins_with("[") and text.ends_with("]"):
		text = text.substr(1, text.length() - 2)
	if text == "localhost" or text == "localhost.":
		return true
	if text.is_valid_ip_address() and not ":" in text:
		return text.split(".")[0] == "127"
	if text.is_valid_ip_address():
		var groups = text.split(":")
		for i in range(groups.size()):
			var wanted = 1 if i == groups.size() - 1 else 0
			if groups[i] == "" and wanted == 0:
				continue
			# Godot 3 reads hexadecimal only after "0x".
			if not groups[i].is_valid_hex_number() or ("0x" + groups[i]).hex_to_int() != wanted:
				return false
		return true
	return false


# "" (no version), "*", or a quoted tag of visible ASCII, weak with "W/": what
# the server sends. Nothing that could end the header line passes.
static func _is_version_or_none(value):
	if typeof(value) != TYPE_STRING:
		return false
	if value == "" or value == "*":
		return true
	var tag = value.substr(2, value.length() - 2) if value.begins_with("W/") else value
	if tag.length() < 2 or not tag.begins_with("\"") or not tag.ends_with("\""):
		return false
	for i in range(1, tag.length() - 1):
		var code = tag.ord_at(i)
		if code < 0x21 or code > 0x7e or code == 0x22:
			return false
	return true


static func _bad_version(call_name):
	return "%s takes a version as load_world or save_world gave it, or \"\"" % call_name


static func _is_session_token(text):
	if text.length() != 64:
		return false
	for i in range(text.length()):
		if not text[i] in "0123456789abcdef":
			return false
	return true


# `extra_headers`: lines to send besides the usual ones; `held_version`: the
# version a 304 confirms.
func _start(method, path, body, may_retry, extra_headers = [], held_version = ""):
	var call = OrvexCall.new()
	_run(call, method, path, body, may_retry, extra_headers, held_version)
	return call


func _refuse(message, world_call = false):
	var call = OrvexCall.new()
	var result = _failure(message)
	if world_call:
		_add_version(result, {"tag": ""}, "")
	_finish_later(call, result)
	return call


# A result is never delivered before the caller can yield on the call.
func _finish_later(call, value):
	yield(Engine.get_main_loop(), "idle_frame")
	call._finish(value)


func _run(call, method, path, body, may_retry, extra_headers, held_version):
	var tree = Engine.get_main_loop()
	yield(tree, "idle_frame")
	while _busy:
		yield(self, "_turn_free")
	_busy = true
	var deadline = OS.get_ticks_msec() + int(timeout_seconds * 1000.0)
	var result = null
	var attempts = 2 if may_retry else 1
	for attempt in range(attempts):
		var last_try = attempt + 1 == attempts
		_forget_session_of_another_server()
		# An idle close by the server shows up here, as a connection error.
		_http.poll()
		var reused = _http.get_status() == HTTPClient.STATUS_CONNECTED and _connected_to == _endpoint()
		if not reused:
			_http.close()
			_connected_to = _endpoint()
			_connected_server = _server()
			var error = _http.connect_to_host(host, port, use_tls, verify_tls_host)
			if error != OK:
				result = _failure("cannot connect to %s:%d (error %d)" % [host, port, error])
				break
			connections_opened += 1
			while _http.get_status() in [HTTPClient.STATUS_RESOLVING, HTTPClient.STATUS_CONNECTING]:
				if OS.get_ticks_msec() > deadline:
					break
				yield(tree, "idle_frame")
				_http.poll()
			if _http.get_status() == HTTPClient.STATUS_SSL_HANDSHAKE_ERROR:
				# Most often a certificate that is not trusted or not for `host`;
				# "cannot connect" would send the player looking at the network.
				result = _failure("TLS handshake with %s:%d failed: its certificate was not accepted (untrusted, expired or for another name), or it does not speak TLS" % [host, port])
				_http.close()
				break
			if _http.get_status() != HTTPClient.STATUS_CONNECTED:
				result = _failure("cannot connect to %s:%d (status %d)" % [host, port, _http.get_status()])
				_http.close()
				break

		# Never "Expect: 100-continue": Godot 3.2 would take the interim 100 for
		# the reply, and every later reply would land one request late.
		var headers = PoolStringArray(["Accept: application/json"] + extra_headers)
		if body.size() > 0:
			headers.append("Content-Type: application/json")
		if _session != "" and token_mode:
			headers.append("Authorization: Bearer " + _session)
		elif _session != "" and not _in_browser:
			headers.append("Cookie: %s=%s" % [SESSION_COOKIE, _session])
		var sent = _http.request_raw(method, path, headers, body)
		while sent == OK and _http.get_status() == HTTPClient.STATUS_REQUESTING:
			if OS.get_ticks_msec() > deadline:
				break
			yield(tree, "idle_frame")
			_http.poll()
		var status = _http.get_status()
		if sent != OK or not _http.has_response() or not (status in [HTTPClient.STATUS_BODY, HTTPClient.STATUS_CONNECTED]):
			var timed_out = OS.get_ticks_msec() > deadline
			_http.close()
			# A connection the server closed just as the request went out: the
			# request was not read, so it is safe to send again on a new one.
			if reused and not timed_out and not last_try:
				continue
			result = _failure("timed out" if timed_out else "connection lost before the reply")
			break

		var code = _http.get_response_code()
		# Godot hands out a reply's headers once only.
		var head = _take_headers(_http.get_response_headers(), _connected_server)
		var reply = PoolByteArray()
		var lost = false
		while _http.get_status() == HTTPClient.STATUS_BODY:
			_http.poll()
			var piece = _http.read_response_body_chunk()
			if piece.size() > 0:
				reply.append_array(piece)
			elif OS.get_ticks_msec() > deadline:
				lost = true
				break
			else:
				yield(tree, "idle_frame")
		if lost or _http.get_status() != HTTPClient.STATUS_CONNECTED:
			_http.close()
			result = _failure("timed out reading the reply" if lost else "connection lost during the reply")
			break
		# Godot 3.2 stays "connected" after a reply that closes the connection,
		# and the next request on it would fail.
		if head.close:
			_http.close()
		result = _decode(code, reply, head.json, path)
		result["retry_after"] = head.retry_after if code in [429, 503] else 0
		if token_mode and path in SIGN_IN_PATHS and result.ok:
			_take_body_token(result, _connected_server)
		if path == WORLD_PATH:
			_add_version(result, head, held_version)
		break

	if path == WORLD_PATH and not result.has("version"):
		_add_version(result, {"tag": ""}, "")
	var ended_everywhere = result.ok and path in ["/api/logout-all", "/api/account/delete"]
	if path == "/api/logout" or ended_everywhere:
		_session = ""
		_signed_in_by_browser = false
	_busy = false
	emit_signal("_turn_free")
	call._finish(result)


# Keeps the session cookie from a reply's headers, as the session of the
# server `from` (the connection's). Tells whether the server closes the
# connection after this reply, whether the body is JSON, and the ETag.
func _take_headers(lines, from):
	var close_after = false
	var json = false
	var tag = ""
	var retry_after = 1
	for line in lines:
		var colon = line.find(":")
		if colon < 0:
			continue
		var name = line.left(colon).strip_edges().to_lower()
		var value = line.right(colon + 1).strip_edges()
		if name == "connection":
			close_after = close_after or "close" in value.to_lower()
		elif name == "content-type":
			json = "json" in value.to_lower()
		elif name == "etag":
			tag = value
		elif name == "retry-after" and value.is_valid_integer():
			retry_after = int(value) if int(value) > 0 else 1
		# In token mode a cookie is never the session: a server that set one
		# did not give the token asked for, and the sign-in says so.
		elif name == "set-cookie" and not _in_browser and not token_mode:
			_take_session_cookie(value, from)
	return {"close": close_after, "json": json, "tag": tag, "retry_after": retry_after}


# Token mode: the token of a signup's or login's reply, kept as the session
# of the server `from`, and taken out of the result so that logging a
# result never logs it. A reply without one (a server that does not offer
# token mode sets a cookie instead) is no sign-in.
func _take_body_token(result, from):
	var token = result.body.get("token") if typeof(result.body) == TYPE_DICTIONARY else null
	if typeof(token) != TYPE_STRING or not _is_session_token(token):
		result.ok = false
		result.body = null
		result.text = ""
		result.error = "the server sent no session token (it may not offer token mode)"
		_signed_in_by_browser = false
		return
	result.body.erase("token")
	result.text = JSON.print(result.body)
	_session = token
	_session_from = from


# A value is taken only in the form the server makes its tokens: anything
# else (a control character such as a lone CR, which would end the Cookie
# line, white space, upper case) is ignored, and the session stays as it was.
# An empty value or Max-Age=0 is the server's logout.
func _take_session_cookie(set_cookie, from):
	var pair = set_cookie.split(";")[0]
	var equals = pair.find("=")
	if equals <= 0 or pair.left(equals).strip_edges() != SESSION_COOKIE:
		return
	var token = pair.right(equals + 1).strip_edges()
	if token == "" or "max-age=0" in set_cookie.to_lower().replace(" ", ""):
		token = ""
	elif not _is_session_token(token):
		push_warning("Orvex: ignored a Set-Cookie %s that is not a session token" % SESSION_COOKIE)
		return
	_session = token
	_session_from = from


func _decode(code, bytes, is_json, path):
	var text = bytes.get_string_from_utf8()
	var body = null
	var parsed = false
	# A proxy's own error page is not JSON; parsing it would only log errors.
	if text != "" and is_json:
		var json = JSON.parse(text)
		if json.error == OK:
			body = json.result
			parsed = true
	var error = ""
	if code != 200:
		if parsed and typeof(body) == TYPE_DICTIONARY and typeof(body.get("error")) == TYPE_STRING:
			error = body["error"]
		else:
			error = "HTTP %d" % code
		body = null
	elif not parsed:
		error = "the reply is not JSON"
	# The server no longer knows this session (logged out elsewhere, the
	# password changed, the account deleted, or restarted). A wrong password
	# is a 401 with its own message, and keeps it.
	if code == 401 and (path in ["/api/me", "/api/world"] or (path in SESSION_PATHS and error == "not signed in")):
		_session = ""
		_signed_in_by_browser = false
	elif code == 200 and path in ["/api/signup", "/api/login", "/api/me"]:
		_signed_in_by_browser = true
	return {"status": code, "ok": code == 200 and parsed, "body": body, "text": text, "error": error}


# The version fields of a world call's result. A 304 is no failure: the
# game's copy is current.
func _add_version(result, head, held_version):
	var unchanged = result.status == 304
	var version = ""
	if result.ok:
		version = head.tag
	elif unchanged:
		result.error = ""
		version = head.tag if head.tag != "" else held_version
	result["version"] = version
	result["unchanged"] = unchanged
	result["conflict"] = result.status == 412


func _failure(message):
	return {"status": 0, "ok": false, "body": null, "text": "", "error": message, "retry_after": 0}
