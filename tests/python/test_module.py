"""Importing the module, its classes, and the Instance with its device selection."""

import subprocess
import sys
import textwrap

import pytest

import rizaro

CLASS_ORDER = ["Instance", "ShaderModule", "DeviceMetadata", "CLProgram", "Pipeline", "Sequence",
               "Buffer", "Device"]


def run_python(code, **env):
    """Runs code in a fresh interpreter with the same module path; returns the finished process."""
    import os
    environment = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=environment, timeout=120)


def test_classes_are_registered_in_order_and_nothing_else():
    public = [name for name in vars(rizaro) if not name.startswith("_")]
    assert public == CLASS_ORDER
    assert rizaro.__doc__ == ""


@pytest.mark.parametrize("name", CLASS_ORDER[1:])
def test_only_instance_has_a_constructor(name):
    with pytest.raises(TypeError):
        getattr(rizaro, name)()


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"layers": []}), ((None,), {})])
def test_instance_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        rizaro.Instance(*args, **kwargs)


@pytest.mark.parametrize("version", ["3.13.2 (main) [GCC]", "3.140 (main) [GCC]", "2.7.18"])
def test_import_refuses_other_interpreter_versions(version):
    # Py_GetVersion hands out a static buffer; overwriting it makes the interpreter claim another version.
    result = run_python(f"""
        import ctypes
        get_version = ctypes.pythonapi.Py_GetVersion
        get_version.restype = ctypes.c_void_p
        fake = {version!r}.encode() + b"\\0"
        ctypes.memmove(get_version(), fake, len(fake))
        try:
            import rizaro
        except ImportError as error:
            print(error)
        """)
    assert result.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.14, but the interpreter version is "
        f"incompatible: {version}.")


def test_import_accepts_3_14_with_details():
    result = run_python("""
        import ctypes
        get_version = ctypes.pythonapi.Py_GetVersion
        get_version.restype = ctypes.c_void_p
        fake = b"3.14.1+ (main, Jan 1 2026) [GCC 16]\\0"
        ctypes.memmove(get_version(), fake, len(fake))
        import rizaro
        print(sorted(n for n in vars(rizaro) if not n.startswith("_"))[0])
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "Buffer"


def test_second_import_after_removal_returns_the_same_module():
    first = rizaro
    del sys.modules["rizaro"]
    try:
        import rizaro as again
        assert again is first
        assert again.Buffer is first.Buffer
    finally:
        sys.modules["rizaro"] = first


def test_sub_interpreters_are_refused():
    result = run_python("""
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec("import rizaro")
        except interpreters.ExecutionFailed as failure:
            print(failure.excinfo.type.__name__)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"


class TestVisibleDevices:
    def test_unset_prints_nothing_and_exposes_the_device(self, capfd, monkeypatch):
        monkeypatch.delenv("VORN_VISIBLE_DEVICES", raising=False)
        inst = rizaro.Instance()
        assert "VORN_VISIBLE_DEVICES=" not in capfd.readouterr().out
        inst.create_device(0)
        with pytest.raises(RuntimeError, match="^Invalid device index!$"):
            inst.create_device(1)

    @pytest.mark.parametrize("value, cleaned, slots", [
        ("0,0", "0,0", 2),
        ("GPU 0, 0", "0,0", 2),
        ("7", "7", 1),
        ("-1", "-1", 1),
        ("", "", 1),
        ("1e3", "13", 1),
    ])
    def test_selection_echo_and_slots(self, capfd, monkeypatch, value, cleaned, slots):
        monkeypatch.setenv("VORN_VISIBLE_DEVICES", value)
        inst = rizaro.Instance()
        assert f"VORN_VISIBLE_DEVICES={cleaned}\n" in capfd.readouterr().out
        devices = [inst.create_device(i) for i in range(slots)]
        assert len({id(d) for d in devices}) == slots
        with pytest.raises(RuntimeError, match="^Invalid device index!$"):
            inst.create_device(slots)

    @pytest.mark.parametrize("value, error", [("#", ValueError), (".", ValueError),
                                              ("123456789012", IndexError)])
    def test_bad_items_refuse_the_instance_after_the_echo(self, capfd, monkeypatch, value, error):
        monkeypatch.setenv("VORN_VISIBLE_DEVICES", value)
        with pytest.raises(error):
            rizaro.Instance()
        assert f"VORN_VISIBLE_DEVICES={value}\n" in capfd.readouterr().out


NONE_AS_OBJECT = [
    ("Buffer.copy_in", lambda: rizaro.Buffer.copy_in(None, b"x")),
    ("Buffer.view", lambda: rizaro.Buffer.view(None, 0)),
    ("Buffer.copy_to", lambda: rizaro.Buffer.copy_to(None, None)),
    ("Buffer.size", lambda: rizaro.Buffer.size.fget(None)),
    ("Buffer.destroyed", lambda: rizaro.Buffer.destroyed.fget(None)),
    ("Device.sync", lambda: rizaro.Device.sync(None)),
    ("Device.is_destroyed", lambda: rizaro.Device.is_destroyed(None)),
    ("Device.create_sequence", lambda: rizaro.Device.create_sequence(None)),
    ("Device.load_shader", lambda: rizaro.Device.load_shader(None, b"")),
    ("Device.allocate_buffer", lambda: rizaro.Device.allocate_buffer(None, 4)),
    ("Sequence.destroyed", lambda: rizaro.Sequence.destroyed.fget(None)),
    ("Sequence.record_copy_buffer", lambda: rizaro.Sequence.record_copy_buffer(None, None, None)),
    ("Pipeline.num_buffer_args", lambda: rizaro.Pipeline.num_buffer_args.fget(None)),
    ("Pipeline.dispatch", lambda: rizaro.Pipeline.dispatch(None, [1], [])),
    ("ShaderModule.spv", lambda: rizaro.ShaderModule.spv.fget(None)),
    ("CLProgram.get_pipeline", lambda: rizaro.CLProgram.get_pipeline(None, "main", [1])),
    ("DeviceMetadata.half", lambda: rizaro.DeviceMetadata.half.fget(None)),
    ("Instance.create_device", lambda: rizaro.Instance.create_device(None, 0)),
]


@pytest.mark.parametrize("member, call", NONE_AS_OBJECT, ids=[row[0] for row in NONE_AS_OBJECT])
def test_none_as_the_object_is_refused_before_the_system_is_entered(member, call):
    with pytest.raises(TypeError):
        call()
