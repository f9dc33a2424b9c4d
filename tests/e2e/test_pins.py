# SPDX-License-Identifier: ISC
"""Pins on the gateway's sysfs GPIO and LED classes (plain files there, so every write a pin
makes stays in the file), driven through an indicator output by the qz7pinprobe helper."""

import os
import re
import shutil
from pathlib import Path

import pytest

from conftest import Program

GPIO = Path("/sys/class/gpio")
LEDS = Path("/sys/class/leds")


@pytest.fixture(scope="session")
def probe(sim):
    """qz7pinprobe [-l LEVEL] PIN INITIAL [0|1|hold:S|blink:DURATION:PERIOD:PERCENT]..."""
    return Program(sim.build / "tests" / "e2e" / "helpers" / "qz7pinprobe")


def log_messages(stderr):
    return [re.sub(r"^\[[^\]]*\] ", lambda m: m.group(0)[-3] + " ", line)
            for line in stderr.decode().splitlines()]


def gpio_files(n):
    d = GPIO / f"gpio{n}"
    return (GPIO / "export").read_text(), (d / "direction").read_text(), (d / "value").read_text()


@pytest.mark.parametrize("desc, initial, steps, number, direction, values", [
    ("gpio.17", "0", ["1", "0", "1"], 17, "low", "101"),
    ("gpio.17", "1", [], 17, "high", ""),
    ("/gpio.17", "0", ["1", "0"], 17, "high", "01"),   # inverted: logical off is a high line
    ("//gpio.4", "1", ["0"], 4, "low", "1"),
    ("+-gpio.4", "0", ["1"], 4, "low", "1"),
    ("gpio", "0", ["1"], 0, "low", "1"),
    ("gpio.x.5", "1", ["0"], 5, "high", "0"),
    ("gpio.17", "0", ["hold:1", "1"], 17, "low", "11"),  # the GPIO pin writes even an unchanged level
])
def test_gpio_output_exports_sets_direction_and_writes_values(probe, desc, initial, steps, number, direction,
                                                              values):
    r = probe.run("-l", "7", desc, initial, *steps)
    assert (r.status, r.stderr) == (0, b"")
    assert gpio_files(number) == (str(number), direction, values)


@pytest.mark.parametrize("desc, initial, steps, led, contents", [
    ("led.1", "1", ["0"], "led1", "10"),
    ("led.green", "0", ["1", "1"], "green", "011"),
    ("/led.red", "0", ["1"], "red", "10"),
    ("led.board.status", "1", [], "status", "1"),
])
def test_led_brightness_file_gets_the_initial_level_at_once_then_each_write(probe, desc, initial, steps, led,
                                                                            contents):
    r = probe.run("-l", "7", desc, initial, *steps)
    assert (r.status, r.stderr) == (0, b"")
    assert (LEDS / led / "brightness").read_text() == contents


def test_blinking_led_alternates_and_ends_after_its_duration(probe):
    r = probe.run("led.status", "0", "blink:300:60:50", "hold:0")
    assert r.status == 0
    levels = (LEDS / "status" / "brightness").read_text()
    # initial off, the pattern's on, then alternating ticks; the hold adds a final off
    assert re.fullmatch(r"01(01)*0?0", levels), levels
    ticks = levels[2:-1]
    assert len(ticks) >= 1


def test_missing_pins_touch_nothing(probe):
    before = {p: p.read_bytes() for p in list(GPIO.rglob("*")) + list(LEDS.rglob("*")) if p.is_file()}
    for desc in ("missing", "", "/missing"):
        r = probe.run("-l", "7", desc, "1", "0", "blink:50:10:50")
        assert (r.status, r.stderr) == (0, b"")
    assert {p: p.read_bytes() for p in before} == before


def test_simulated_pin_logs_at_alert_level_only_on_change(probe):
    r = probe.run("-l", "1", "/demo.red", "0", "1", "1", "0")
    assert r.status == 0
    assert log_messages(r.stderr) == [
        '! Initialized SimPin "demo.red" as output with initial state HI',
        '! >>> SimPin "demo.red" set to LO',
        '! >>> SimPin "demo.red" set to HI',
    ]


def test_without_gpio_class_the_export_error_is_logged_once(probe):
    shutil.rmtree(GPIO)
    r = probe.run("-l", "7", "gpio.4", "0", "1", "0")
    assert r.status == 0
    assert log_messages(r.stderr) == [
        "E Cannot open GPIO export file /sys/class/gpio/export: No such file or directory"]
    assert not GPIO.exists()


def test_gpio_set_up_failures(probe):
    # No gpio41 directory (the kernel would have made it on export): the direction file is missing.
    r = probe.run("-l", "7", "gpio.41", "1", "0")
    assert r.status == 0
    assert log_messages(r.stderr) == [
        "E Cannot open GPIO direction file /sys/class/gpio/gpio41/direction: No such file or directory"]
    assert (GPIO / "export").read_text() == "41"

    # Direction but no value file.
    (GPIO / "gpio41").mkdir()
    (GPIO / "gpio41" / "direction").write_text("")
    r = probe.run("-l", "7", "gpio.41", "1", "0")
    assert log_messages(r.stderr) == [
        "E Cannot open GPIO value file /sys/class/gpio/gpio41/value: No such file or directory"]
    assert (GPIO / "gpio41" / "direction").read_text() == "high"

    # Writes that fail: a warning each, and the set-up goes on.
    (GPIO / "export").unlink()
    (GPIO / "export").symlink_to("/dev/full")
    (GPIO / "gpio7" / "direction").unlink()
    (GPIO / "gpio7" / "direction").symlink_to("/dev/full")
    r = probe.run("-l", "7", "gpio.7", "0", "1")
    assert r.status == 0
    assert log_messages(r.stderr) == [
        "W Cannot write '7' to GPIO export file /sys/class/gpio/export: No space left on device, probably already exported",
        "W Cannot write 'low' to GPIO direction file /sys/class/gpio/gpio7/direction: No space left on device",
    ]
    assert (GPIO / "gpio7" / "value").read_text() == "1"


def test_missing_led_is_logged_once_and_ignored(probe):
    r = probe.run("-l", "7", "led.nosuch", "1", "0", "1")
    assert r.status == 0
    assert log_messages(r.stderr) == [
        "E Cannot open LED brightness file /sys/class/leds/nosuch/brightness: No such file or directory"]
