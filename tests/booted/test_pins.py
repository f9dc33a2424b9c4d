# SPDX-License-Identifier: ISC
"""Pin descriptions on the board's real GPIO lines (the PL061 through sysfs) and its LEDs (the
LED class with leds-gpio), driven through an indicator output by the qz7pinprobe helper."""

import pytest

PROBE = "/qz7/build/tests/e2e/helpers/qz7pinprobe"
# The PL061's lines: 0 and 1 carry the red and green LEDs, 3 the board's power button.
FREE_LINES = (2, 4, 5)


@pytest.fixture
def gpio(unit):
    """The global number of the PL061's first line; lines the test exported are given back."""
    base = int(unit.check("cat /sys/class/gpio/gpiochip*/base"))
    yield base
    unit.sh("for n in /sys/class/gpio/gpio[0-9]*; do [ -e $n ] && echo ${n##*gpio} >/sys/class/gpio/unexport; done")


def probe(unit, desc, initial, *steps, level="7"):
    return unit.sh(" ".join([PROBE, "-l", level, f"'{desc}'", initial, *steps]))


def log_lines(r):
    return [line.split("] ", 1)[1] for line in r.stderr.decode().splitlines()]


# description (line filled in), line, initial, steps -> what the kernel reads back from the line
GPIO_CASES = [
    ("gpio.{n}", 2, "0", ["1", "0", "1"], "1"),
    ("gpio.{n}", 2, "1", [], "1"),
    ("gpio.{n}", 2, "1", ["0"], "0"),
    ("/gpio.{n}", 4, "0", [], "1"),            # inverted: logical off is a high line
    ("//gpio.{n}", 4, "1", ["1", "0"], "1"),
    ("+-gpio.{n}", 5, "0", ["1"], "1"),
    ("gpio.x.{n}", 5, "1", ["0"], "0"),
]


@pytest.mark.parametrize("desc, line, initial, steps, value", GPIO_CASES)
def test_gpio_output_on_a_real_line(unit, gpio, desc, line, initial, steps, value):
    n = gpio + line
    r = probe(unit, desc.format(n=n), initial, *steps)
    assert (r.status, r.stderr) == (0, b""), r
    assert unit.check(f"cat /sys/class/gpio/gpio{n}/direction /sys/class/gpio/gpio{n}/value").split() == \
        ["out", value]


def test_a_line_exported_before_is_taken_as_it_is(unit, gpio):
    n = gpio + 2
    unit.check(f"echo {n} >/sys/class/gpio/export")
    r = probe(unit, f"gpio.{n}", "1")
    assert r.status == 0
    assert log_lines(r) == [f"Cannot write '{n}' to GPIO export file /sys/class/gpio/export: "
                            "Device or resource busy, probably already exported"]
    assert unit.check(f"cat /sys/class/gpio/gpio{n}/direction /sys/class/gpio/gpio{n}/value").split() == ["out", "1"]


@pytest.mark.parametrize("line, error", [
    (0, "Device or resource busy"),     # the red LED's line: leds-gpio holds it
    (None, "Invalid argument"),         # "gpio" alone is GPIO 0: no such line on this board
])
def test_a_line_the_kernel_refuses_is_logged_and_left_alone(unit, gpio, line, error):
    desc, n = ("gpio", 0) if line is None else (f"gpio.{gpio + line}", gpio + line)
    r = probe(unit, desc, "1", "0")
    assert r.status == 0
    assert log_lines(r) == [
        f"Cannot write '{n}' to GPIO export file /sys/class/gpio/export: {error}, probably already exported",
        f"Cannot open GPIO direction file /sys/class/gpio/gpio{n}/direction: No such file or directory"]


@pytest.mark.parametrize("desc, initial, steps, led, brightness", [
    ("led.red", "1", ["0"], "red", "0"),
    ("led.green", "0", ["1", "1"], "green", "1"),
    ("/led.red", "0", [], "red", "1"),
    ("led.board.green", "1", [], "green", "1"),
])
def test_led_levels_reach_the_led_class(unit, desc, initial, steps, led, brightness):
    unit.check("echo 0 >/sys/class/leds/red/brightness; echo 0 >/sys/class/leds/green/brightness")
    r = probe(unit, desc, initial, *steps)
    assert (r.status, r.stderr) == (0, b""), r
    assert unit.check(f"cat /sys/class/leds/{led}/brightness").strip() == brightness


def test_a_missing_led_is_logged_once(unit):
    r = probe(unit, "led.1", "1", "0", "1")
    assert r.status == 0
    assert log_lines(r) == ["Cannot open LED brightness file /sys/class/leds/led1/brightness: No such file or directory"]


def test_a_blinking_led_as_the_led_class_shows_it(unit):
    unit.check("echo 0 >/sys/class/leds/green/brightness")
    with unit.leds() as leds:
        r = probe(unit, "led.green", "0", "blink:1500:150:50", "hold:0")
        assert r.status == 0
        unit.until("tail -n1 /tmp/qz7test-leds | grep -q ' 0$'")
        samples = leds.samples()
    green = [g for _, _, g in samples]
    ons = sum(1 for a, b in zip(green, green[1:]) if (a, b) == (0, 1))
    # 1.5 s of a 150 ms period: ten on phases when every tick is on time, fewer when late
    assert 3 <= ons <= 11, samples
    assert green[-1] == 0


@pytest.mark.parametrize("trigger", ["heartbeat", "timer"])
def test_an_led_the_boot_left_blinking_is_held_once_set_up(unit, trigger):
    # The kernel blinks an LED by itself under a trigger; a level of 1 written then only sets the
    # blink's brightness, a 0 ends the trigger. The status LEDs start off, so their set-up ends it.
    unit.check(f"echo {trigger} >/sys/class/leds/green/trigger")
    r = probe(unit, "led.green", "0", "1")
    assert (r.status, r.stderr) == (0, b""), r
    assert "[none]" in unit.check("cat /sys/class/leds/green/trigger")
    with unit.leds() as leds:
        unit.check("sleep 1.5")
        assert {g for _, _, g in leds.samples()} == {1}, "held on, no longer blinking"
