#!/usr/bin/env python3
"""The adapter's udev rule, applied as udev applies it to a fake sysfs tree.

udevadm test needs the machine's own sysfs devices, so this evaluates the rule file
with udev's matching for the keys the rule uses (parent attributes all on one
device, glob patterns, TEST, ATTR written relative to the event device) against a
tree with an "Orvane USB adapter" on ftdi_sio, another FTDI adapter and a CDC ACM
modem, and checks what each would get. Usage: udev_rule_test.py RULES_FILE
"""
import fnmatch
import os
import re
import sys
import tempfile

ASSIGN_KEYS = {"GROUP", "MODE", "TAG", "ENV", "ATTR", "RUN", "OWNER", "SYMLINK"}
MATCH_KEYS = {"ACTION", "SUBSYSTEM", "KERNEL", "ATTRS", "TEST", "DRIVERS", "ATTR", "ENV"}
TOKEN = re.compile(r'\s*([A-Z]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$)')


def parse(path):
    rules = []
    with open(path) as f:
        text = f.read().replace("\\\n", "")
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        keys, pos = [], 0
        while pos < len(line):
            m = TOKEN.match(line, pos)
            if not m:
                raise AssertionError(f"line {number}: cannot read from {line[pos:]!r}")
            key, attr, op, value, _ = m.groups()
            is_match = op in ("==", "!=")
            known = MATCH_KEYS if is_match else ASSIGN_KEYS
            if key not in known:
                raise AssertionError(f"line {number}: {key} {op} is not a key udev takes here")
            keys.append((key, attr, op, value))
            pos = m.end()
        rules.append((number, keys))
    return rules


def read(path):
    try:
        with open(path) as f:
            return f.read().rstrip("\n")
    except OSError:
        return None


def parents(syspath, root):
    """The event device and each device above it, up to the sysfs root."""
    path = syspath
    while path.startswith(root + "/devices"):
        yield path
        path = os.path.dirname(path)


def subsystem(path):
    link = os.path.join(path, "subsystem")
    return os.path.basename(os.readlink(link)) if os.path.islink(link) else None


def driver(path):
    link = os.path.join(path, "driver")
    return os.path.basename(os.readlink(link)) if os.path.islink(link) else None


def apply(rules, syspath, root, action="add"):
    result = {"GROUP": None, "MODE": None, "TAG": set(), "ENV": {}, "ATTR": {}}
    kernel = os.path.basename(syspath)
    for number, keys in rules:
        matched = True
        parent_keys = [(k, a, o, v) for k, a, o, v in keys if k in ("ATTRS", "DRIVERS")]
        for key, attr, op, value in keys:
            if op not in ("==", "!="):
                continue
            if key == "ACTION":
                got = fnmatch.fnmatchcase(action, value)
            elif key == "SUBSYSTEM":
                got = fnmatch.fnmatchcase(subsystem(syspath) or "", value)
            elif key == "KERNEL":
                got = fnmatch.fnmatchcase(kernel, value)
            elif key == "TEST":
                got = os.path.exists(os.path.join(syspath, value))
            elif key in ("ATTRS", "DRIVERS"):
                continue  # below: all of them on one device
            else:
                raise AssertionError(f"line {number}: no evaluation for {key}")
            if got != (op == "=="):
                matched = False
        if matched and parent_keys:
            # udev: every parent key of a rule must match on the same device.
            def fits(dev):
                for key, attr, op, value in parent_keys:
                    got_value = read(os.path.join(dev, attr)) if key == "ATTRS" else driver(dev)
                    if (got_value is not None and fnmatch.fnmatchcase(got_value, value)) != (op == "=="):
                        return False
                return True
            matched = any(fits(dev) for dev in parents(syspath, root))
        if not matched:
            continue
        for key, attr, op, value in keys:
            if op in ("==", "!="):
                continue
            if key in ("GROUP", "MODE"):
                result[key] = value
            elif key == "TAG":
                result["TAG"].add(value)
            elif key == "ENV":
                result["ENV"][attr] = value
            elif key == "ATTR":
                target = os.path.join(syspath, attr)
                with open(target, "w") as f:  # as udev does: through the links
                    f.write(value)
                result["ATTR"][attr] = value
    return result


def make_device(root, name, product, usb_driver, tty_name, ftdi):
    usb = os.path.join(root, "devices/pci0000:00/0000:00:14.0/usb1", name)
    interface = os.path.join(usb, name + ":1.0")
    port = os.path.join(interface, tty_name)
    tty = os.path.join(port, "tty", tty_name) if ftdi else os.path.join(interface, "tty", tty_name)
    os.makedirs(tty)
    for path, text in (("idVendor", "0403"), ("product", product), ("serial", "A1B2C3")):
        with open(os.path.join(usb, path), "w") as f:
            f.write(text + "\n")
    os.makedirs(os.path.join(root, "class/tty"), exist_ok=True)
    os.makedirs(os.path.join(root, "bus/usb-serial/drivers/ftdi_sio"), exist_ok=True)
    os.makedirs(os.path.join(root, "bus/usb/drivers", usb_driver), exist_ok=True)
    os.symlink(os.path.join(root, "class/tty"), os.path.join(tty, "subsystem"))
    os.symlink(os.path.join(root, "bus/usb/drivers", usb_driver), os.path.join(interface, "driver"))
    if ftdi:
        os.symlink(os.path.join(root, "bus/usb-serial/drivers/ftdi_sio"), os.path.join(port, "driver"))
        with open(os.path.join(port, "latency_timer"), "w") as f:
            f.write("16\n")
        open(os.path.join(port, "event_char"), "w").close()  # write-only in the kernel
        os.symlink(port, os.path.join(tty, "device"))
    else:
        os.symlink(interface, os.path.join(tty, "device"))
    return tty, (port if ftdi else interface)


def main():
    rules = parse(sys.argv[1])
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    with tempfile.TemporaryDirectory() as root:
        ours, our_port = make_device(root, "1-1", "Orvane USB adapter", "ftdi_sio", "ttyUSB0", True)
        other, other_port = make_device(root, "1-2", "FT232R USB UART", "ftdi_sio", "ttyUSB1", True)
        modem, _ = make_device(root, "1-3", "Orvane USB adapter", "cdc_acm", "ttyACM0", False)

        got = apply(rules, ours, root)
        check("adapter group", got["GROUP"], "dialout")
        check("adapter mode", got["MODE"], "0660")
        check("adapter uaccess tag", "uaccess" in got["TAG"], True)
        check("adapter ModemManager", got["ENV"].get("ID_MM_DEVICE_IGNORE"), "1")
        check("latency_timer written", read(os.path.join(our_port, "latency_timer")), "1")
        event = read(os.path.join(our_port, "event_char"))
        # ftdi_sio reads it with kstrtouint(base 0) and refuses 0x200 and above.
        try:
            value = int(event, 0)
        except (TypeError, ValueError):
            value = None
        check("event_char: carriage return, enabled (bit 8)", value, 0x100 | 0x0D)

        removed = apply(rules, ours, root, action="remove")
        check("nothing written again on remove", removed["ATTR"], {})

        for name, tty, port in (("other FTDI adapter", other, other_port), ("CDC ACM device", modem, None)):
            got = apply(rules, tty, root)
            check(name + ": group", got["GROUP"], None)
            check(name + ": tags", got["TAG"], set())
            check(name + ": attributes", got["ATTR"], {})
            if port:
                check(name + ": latency_timer", read(os.path.join(port, "latency_timer")), "16")

    for failure in failures:
        print("FAIL", failure)
    print("udev rule: %d rules, %s" % (len(rules), "ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
