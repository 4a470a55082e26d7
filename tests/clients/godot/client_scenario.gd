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
	print("orvex-step %s %s" % [name, JSON.print(line)])


func _read(path):
	var file = File.new()
	file.open(path, File.READ)
	var text = file.get_buffer(file.get_len()).get_string_from_utf8()
	file.close()
	return text
