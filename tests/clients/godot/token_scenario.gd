# Drives the kit in token mode, its self-service calls and its TLS
# failures. ORVEX_PORT is the real server; ORVEX_TOKEN_PEER a peer that
# answers as the test says; ORVEX_TLS_PORT a TLS server whose certificate
# nobody signed. Prints "orvex-step <name> <JSON>" per step and
# "orvex-scenario finished" at its end.
extends SceneTree


func _init():
	_run()


func _kit(port, token_mode = true):
	var kit = load("res://addons/orvex/orvex.gd").new()
	root.add_child(kit)
	kit.port = port
	kit.token_mode = token_mode
	return kit


func _run():
	var port = int(OS.get_environment("ORVEX_PORT"))
	# Two devices of one player, each with its own token.
	var a = _kit(port)
	var b = _kit(port)

	_report("signup", a, yield(a.signup("ada", "correct horse"), "completed"))
	_report("me", a, yield(a.me(), "completed"))
	_report("load_first", a, yield(a.load_world(), "completed"))
	_report("save", a, yield(a.save_world({"level": 1}), "completed"))
	_report("other_login", b, yield(b.login("ada", "correct horse"), "completed"))
	_report("other_load", b, yield(b.load_world(), "completed"))
	_report("password_wrong", a, yield(a.change_password("wrong horse", "new horse"), "completed"))
	_report("password_short", a, yield(a.change_password("correct horse", "abc"), "completed"))
	_report("password_changed", a, yield(a.change_password("correct horse", "new horse"), "completed"))
	_report("me_after_change", a, yield(a.me(), "completed"))
	_report("other_after_change", b, yield(b.me(), "completed"))
	_report("other_relogin", b, yield(b.login("ada", "new horse"), "completed"))
	_report("logout_all", a, yield(a.logout_all(), "completed"))
	_report("other_after_logout_all", b, yield(b.me(), "completed"))
	_report("last_login", b, yield(b.login("ada", "new horse"), "completed"))
	var token = b.get_session()
	_report("delete_wrong", b, yield(b.delete_account("correct horse"), "completed"))
	_report("delete", b, yield(b.delete_account("new horse"), "completed"))
	_report("login_gone", b, yield(b.login("ada", "new horse"), "completed"))
	_print_step("deleted_token", {"taken": b.set_session(token)})
	_report("me_deleted_token", b, yield(b.me(), "completed"))

	# As in an HTML5 export: the browser would drop a cookie, but the bearer
	# header is the game's own, and the token is the game's to keep.
	var web = _kit(port)
	web._in_browser = true
	_report("web_signup", web, yield(web.signup("grace", "hopper's pass"), "completed"))
	_report("web_me", web, yield(web.me(), "completed"))
	var kept = web.get_session()
	var again = _kit(port)
	again._in_browser = true
	_print_step("web_restore", {"taken": again.set_session(kept)})
	_report("web_me_restored", again, yield(again.me(), "completed"))
	_report("web_logout", again, yield(again.logout(), "completed"))
	_report("web_me_logged_out", web, yield(web.me(), "completed"))

	# The peer: its logins give a token, no token and a cookie, a token of
	# the wrong form; its world is busy, its signup slows down.
	var peer = _kit(int(OS.get_environment("ORVEX_TOKEN_PEER")))
	for row in range(3):
		_report("peer_login_%d" % row, peer, yield(peer.login("ada", "correct horse"), "completed"))
		_report("peer_me_%d" % row, peer, yield(peer.me(), "completed"))
	_report("peer_world_busy", peer, yield(peer.load_world(), "completed"))
	_report("peer_signup_slowed", peer, yield(peer.signup("ada", "correct horse"), "completed"))

	# TLS: an untrusted certificate, the same unchecked, TLS to a server that
	# speaks plain HTTP, and a port where nothing listens.
	var tls_port = int(OS.get_environment("ORVEX_TLS_PORT"))
	var closed_port = int(OS.get_environment("ORVEX_CLOSED_PORT"))
	for row in [["tls_untrusted", tls_port, true], ["tls_unchecked", tls_port, false],
			["tls_to_plain", port, true], ["tls_nobody", closed_port, true]]:
		var kit = _kit(row[1], false)
		kit.use_tls = true
		kit.verify_tls_host = row[2]
		kit.timeout_seconds = 5.0
		_report(row[0], kit, yield(kit.me(), "completed"))

	# Last, as it spends this address's signup and login allowance.
	var hammer = _kit(port)
	var slowed = null
	for i in range(45):
		var reply = yield(hammer.login("nobody", "wrong horse"), "completed")
		if reply.status == 429:
			slowed = reply
			break
	if slowed != null:
		_report("slowed", hammer, slowed)

	print("orvex-scenario finished")
	quit(0)


func _report(name, kit, result):
	_print_step(name, {
		"status": result.status,
		"ok": result.ok,
		"body": result.body,
		"text": result.text,
		"error": result.error,
		"retry_after": result.retry_after,
		"signed_in": kit.is_signed_in(),
		"session": kit.get_session(),
	})


func _print_step(name, value):
	print("orvex-step %s %s" % [name, JSON.print(value)])
