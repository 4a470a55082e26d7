# Drives the Orvex autoload (and a second client beside it) against the
# server on ORVEX_PORT. For each step it prints one line,
# "orvex-step <name> <JSON>", with what the call gave; the test that starts
# it checks those lines. The last line, "orvex-scenario finished", tells a
# complete run from one cut short: Godot exits 0 even when a script fails to
# parse or stops at a runtime error.
extends SceneTree

# The server closes a keep-alive connection after 30 s idle.
const IDLE_CLOSE_MS = 32000


func _init():
	_run()


func _run():
	var player = root.get_node("Orvex")
	# A second client that signs up and then stays idle until the server has
	# closed its connection.
	var idler = load("res://addons/orvex/orvex.gd").new()
	root.add_child(idler)
	for kit in [player, idler]:
		kit.port = int(OS.get_environment("ORVEX_PORT"))

	_report("idle_signup", idler, yield(idler.signup("bob", "bob's password"), "completed"))
	var idle_since = OS.get_ticks_msec()

	_report("me_signed_out", player, yield(player.me(), "completed"))
	_report("signup", player, yield(player.signup("ada", "correct horse"), "completed"))
	_report("signup_taken", player, yield(player.signup("ada", "another horse"), "completed"))
	_report("me", player, yield(player.me(), "completed"))
	_report("login_wrong", player, yield(player.login("ada", "wrong horse"), "completed"))
	_report("login", player, yield(player.login("ada", "correct horse"), "completed"))

	_report("load_nothing", player, yield(player.load_world(), "completed"))
	var world = {"level": 3, "hero": {"name": "Ada", "hp": 17}, "inventory": ["lamp", "rope"]}
	_report("save_dictionary", player, yield(player.save_world(world), "completed"))
	_report("load_dictionary", player, yield(player.load_world(), "completed"))
	_report("save_array", player, yield(player.save_world([1, "two", null, true]), "completed"))
	_report("load_array", player, yield(player.load_world(), "completed"))
	_report("save_not_container", player, yield(player.save_world("a string"), "completed"))
	_report("save_invalid_text", player, yield(player.save_world_text("{\"level\":3,}"), "completed"))

	var big = _read("res://worlds/big.json")
	_report("save_big", player, yield(player.save_world_text(big), "completed"))
	_report("load_big", player, yield(player.load_world(), "completed"))

	# Two calls at once share the one connection, in the order they were made.
	var queued_save = player.save_world_text("[\"queued\"]")
	var queued_load = player.load_world()
	_report("save_queued", player, yield(queued_save, "completed"))
	if not queued_load.done:
		yield(queued_load, "completed")
	_report("load_queued", player, queued_load.result)

	# Two devices, one world: a save made with the version another device
	# has since replaced is refused, and a load with the current version
	# brings no body.
	var queued_version = queued_save.result.version
	var device_a = yield(player.save_world({"device": "a"}, queued_version), "completed")
	_report("save_versioned", player, device_a)
	_report("save_stale", player, yield(player.save_world({"device": "b"}, queued_version), "completed"))
	_report("load_unchanged", player, yield(player.load_world(device_a.version), "completed"))
	_report("load_changed", player, yield(player.load_world(queued_version), "completed"))
	_report("save_any_version", player, yield(player.save_world_text("[\"queued\"]", "*"), "completed"))
	_report("save_bad_version", player, yield(player.save_world([], queued_version + "\r\nX-Injected: 1"), "completed"))
	_report("load_bad_version", player, yield(player.load_world(7), "completed"))

	_report("save_at_cap", player, yield(player.save_world_text(_read("res://worlds/cap.json")), "completed"))
	_report("save_over_cap", player, yield(player.save_world_text(_read("res://worlds/over.json")), "completed"))
	_report("load_after_refusal", player, yield(player.load_world(), "completed"))

	_report("logout", player, yield(player.logout(), "completed"))
	_report("me_logged_out", player, yield(player.me(), "completed"))
	_report("load_logged_out", player, yield(player.load_world(), "completed"))
	# Unread, this body is too long for the server to skip: it answers
	# "Connection: close" and closes.
	_report("save_logged_out_large", player, yield(player.save_world_text(big), "completed"))
	# Signup is never sent twice, so it needs a working connection first time.
	_report("signup_after_close", player, yield(player.signup("grace", "hopper's pass"), "completed"))
	_report("me_after_close", player, yield(player.me(), "completed"))

	# set_session takes a token as the server makes them, or "" to forget it.
	var kept = player.get_session()
	var refused = []
	for bad in [kept.to_upper(), kept + "0", kept.substr(0, 63), kept.substr(0, 63) + "g", " " + kept.substr(1),
			kept.substr(0, 62) + "\r\n", "orvex_session=" + kept, 7, null]:
		refused.append(player.set_session(bad))
	_print_step("set_session_refused", {"returned": refused, "kept": player.get_session() == kept})
	_report("me_after_refusals", player, yield(player.me(), "completed"))
	var unknown = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
	_print_step("set_session_unknown", {"returned": player.set_session(unknown), "session": player.get_session()})
	_report("me_unknown_token", player, yield(player.me(), "completed"))
	_print_step("set_session_restored", {"returned": player.set_session(kept)})
	_report("me_restored", player, yield(player.me(), "completed"))
	_print_step("set_session_empty", {"returned": player.set_session(""), "signed_in": player.is_signed_in()})
	player.set_session(kept)

	# As in an HTML5 export, where the browser keeps the cookie: this client
	# takes none from Set-Cookie and sends none. Here no browser sends one
	# either, so the server sees the next call signed out.
	var web = load("res://addons/orvex/orvex.gd").new()
	web._in_browser = true
	root.add_child(web)
	web.port = player.port
	_report("web_login", web, yield(web.login("ada", "correct horse"), "completed"))
	_print_step("web_session", {"session": web.get_session(), "set": web.set_session(kept)})
	_report("web_me", web, yield(web.me(), "completed"))
	web.queue_free()

	# A session belongs to the server that gave it. A client given the
	# player's token is sent elsewhere by host (ORVEX_HOST_PEER on 127.0.0.2,
	# the server's port), by port (ORVEX_PORT_PEER) and by scheme: each time
	# it forgets the token and opens a connection to where it now points.
	var traveller = load("res://addons/orvex/orvex.gd").new()
	root.add_child(traveller)
	traveller.port = player.port
	traveller.set_session(kept)
	_report("travel_home", traveller, yield(traveller.me(), "completed"))
	traveller.host = "127.0.0.2"
	_report("travel_host", traveller, yield(traveller.me(), "completed"))
	traveller.host = "127.0.0.1"
	_report("travel_back", traveller, yield(traveller.me(), "completed"))
	traveller.set_session(kept)
	_report("travel_home_again", traveller, yield(traveller.me(), "completed"))
	traveller.port = int(OS.get_environment("ORVEX_PORT_PEER"))
	_report("travel_port", traveller, yield(traveller.me(), "completed"))
	traveller.port = player.port
	traveller.set_session(kept)
	_report("travel_home_third", traveller, yield(traveller.me(), "completed"))
	traveller.use_tls = true
	_print_step("travel_tls", {"session": traveller.get_session(), "signed_in": traveller.is_signed_in()})
	traveller.use_tls = false
	_report("travel_tls_back", traveller, yield(traveller.me(), "completed"))
	traveller.queue_free()

	# A peer on ORVEX_COOKIE_PEER answers each login with the next of its
	# ORVEX_COOKIE_ROWS Set-Cookie lines; the me() after it shows what the
	# client then sends.
	var taster = load("res://addons/orvex/orvex.gd").new()
	root.add_child(taster)
	taster.port = int(OS.get_environment("ORVEX_COOKIE_PEER"))
	for row in range(int(OS.get_environment("ORVEX_COOKIE_ROWS"))):
		var taken = yield(taster.login("ada", "correct horse"), "completed")
		var asked = yield(taster.me(), "completed")
		_print_step("cookie_%d" % row, {"login": taken.status, "me": asked.status, "session": taster.get_session()})
	taster.queue_free()

	# Credentials in clear to another machine are warned of, once per client;
	# documentation addresses and port 9: each call fails or times out in 1 s.
	var hosts = ["127.0.0.1", "127.200.3.4", "localhost", "LocalHost", "::1", "[::1]", "0:0:0:0:0:0:0:1",
			"192.0.2.7", "example.invalid", "::ffff:192.0.2.8", "198.51.100.1", "2001:db8::1"]
	for name in hosts:
		var kit = load("res://addons/orvex/orvex.gd").new()
		root.add_child(kit)
		kit.host = name
		kit.port = 9
		kit.timeout_seconds = 1.0
		var first = yield(kit.login("ada", "correct horse"), "completed")
		var second = yield(kit.signup("ada", "correct horse"), "completed")
		_print_step("clear_text_" + name, {"statuses": [first.status, second.status]})
		kit.queue_free()
	var tls_kit = load("res://addons/orvex/orvex.gd").new()
	root.add_child(tls_kit)
	tls_kit.host = "192.0.2.9"
	tls_kit.port = 9
	tls_kit.use_tls = true
	tls_kit.timeout_seconds = 1.0
	_print_step("tls_remote", {"status": yield(tls_kit.login("ada", "correct horse"), "completed").status})

	var idle_left = IDLE_CLOSE_MS - (OS.get_ticks_msec() - idle_since)
	if idle_left > 0:
		yield(create_timer(idle_left / 1000.0), "timeout")
	_report("signup_after_idle", idler, yield(idler.signup("carol", "carol's pass"), "completed"))
	_report("me_after_idle", idler, yield(idler.me(), "completed"))

	print("orvex-scenario finished")
	quit(0)


func _report(name, kit, result):
	var line = {
		"status": result.status,
		"ok": result.ok,
		"body": result.body,
		"error": result.error,
		"bytes": result.text.to_utf8().size(),
		"sha256": result.text.sha256_text(),
		"connections": kit.connections_opened,
		"signed_in": kit.is_signed_in(),
	}
	for key in ["version", "unchanged", "conflict"]:
		if result.has(key):
			line[key] = result[key]
	_print_step(name, line)


func _print_step(name, value):
	print("orvex-step %s %s" % [name, JSON.print(value)])


func _read(path):
	var file = File.new()
	file.open(path, File.READ)
	var text = file.get_buffer(file.get_len()).get_string_from_utf8()
	file.close()
	return text
