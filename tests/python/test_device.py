"""Opening devices through an Instance, their information lines and their teardown."""

import gc
import re

import pytest

import rizaro


@pytest.fixture
def fresh_instance(monkeypatch):
    monkeypatch.delenv("VORN_VISIBLE_DEVICES", raising=False)
    return rizaro.Instance()


def test_first_open_prints_the_device_lines_once(fresh_instance, capfd):
    device = fresh_instance.create_device(0)
    out, err = capfd.readouterr()
    prefixes = ["max descriptor sets: ", "Device Name    : ", "Vulkan Version : ", "Max Compute Shared Memory Size: "]
    lines = [line for line in out.splitlines() if line.startswith(tuple(prefixes))]
    assert [next(p for p in prefixes if line.startswith(p)) for line in lines] == prefixes
    assert re.fullmatch(r"max descriptor sets: [0-9]+", lines[0])
    assert lines[1].startswith("Device Name    : llvmpipe")
    assert re.fullmatch(r"Vulkan Version : 1\.[0-9]+\.[0-9]+", lines[2])
    assert re.fullmatch(r"Max Compute Shared Memory Size: [0-9]+ KB", lines[3])
    assert "WARNING: Device::initDefaultExtensions not completely implemented!\n" in err

    again = fresh_instance.create_device(0, ["VK_not_an_extension"])
    assert again is device
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("call", [
    lambda inst: inst.create_device(index=0, extensions=None),
    lambda inst: inst.create_device(0, ["VK_KHR_16bit_storage"]),
    lambda inst: inst.create_device(0, (b"VK_KHR_16bit_storage", bytearray(b"VK_KHR_8bit_storage"))),
])
def test_create_device_accepts_keywords_and_extension_names(fresh_instance, call):
    device = call(fresh_instance)
    assert not device.destroyed and not device.is_destroyed()


def test_unsupported_extension_names_index_device_and_extension(fresh_instance, capfd):
    with pytest.raises(RuntimeError) as refused:
        fresh_instance.create_device(0, ["VK_KHR_nonexistent"])
    message = str(refused.value)
    assert message.startswith("extension unsupported by device 0 ( llvmpipe")
    assert message.endswith(" ):VK_KHR_nonexistent")
    out, err = capfd.readouterr()
    assert "initDefaultExtensions" in err and "max descriptor sets" not in out
    assert not fresh_instance.create_device(0).destroyed


@pytest.mark.parametrize("name, shown", [
    (b"VK_\xff", r"VK_\xff"),
    ("VK_\u00e9t\u00e9", r"VK_\xc3\xa9t\xc3\xa9"),
    (b"VK_\x1b[31m\x7f", r"VK_\x1b[31m\x7f"),
    # The part before the NUL is a name the device has: the whole name is refused all the same.
    (b"VK_KHR_16bit_storage\x00", r"VK_KHR_16bit_storage\x00"),
    (bytearray(b"VK_KHR_16bit_storage\x00junk"), r"VK_KHR_16bit_storage\x00junk"),
], ids=["undecodable", "non-ascii", "control bytes", "trailing nul", "nul inside"])
def test_unsupported_names_are_shown_escaped(fresh_instance, name, shown):
    with pytest.raises(RuntimeError) as refused:
        fresh_instance.create_device(0, [name])
    expected = r"extension unsupported by device 0 \( llvmpipe.* \):" + re.escape(shown)
    assert re.fullmatch(expected, str(refused.value))


@pytest.mark.parametrize("index, extensions", [(-1, None), (2**32, None), (0.0, None), (0, "VK_KHR_16bit_storage"),
                                               (0, [1]), (None, None)])
def test_create_device_refuses_wrong_argument_types(fresh_instance, index, extensions):
    with pytest.raises(TypeError):
        fresh_instance.create_device(index, extensions)


def test_index_beyond_the_devices_is_refused(fresh_instance):
    with pytest.raises(RuntimeError, match="^Invalid device index!$"):
        fresh_instance.create_device(1)


def test_device_outlives_its_instance_destroyed(monkeypatch):
    monkeypatch.delenv("VORN_VISIBLE_DEVICES", raising=False)
    inst = rizaro.Instance()
    device = inst.create_device(0)
    del inst
    gc.collect()
    assert device.destroyed and device.is_destroyed()


def test_device_of_an_unreferenced_instance_is_destroyed_at_once():
    device = rizaro.Instance().create_device(0)
    gc.collect()
    assert device.destroyed


def test_metadata_class_is_registered_with_read_only_type_flags():
    names = ["char", "uchar", "short", "ushort", "int", "uint", "long", "fp8e4m3", "fp8e5m2", "half", "float",
             "double", "bf16"]
    for name in names:
        flag = getattr(rizaro.DeviceMetadata, name)
        assert isinstance(flag, property) and flag.fset is None
    assert not hasattr(rizaro.DeviceMetadata, "ulong") and not hasattr(rizaro.DeviceMetadata, "void")
    with pytest.raises(TypeError):
        rizaro.DeviceMetadata()
