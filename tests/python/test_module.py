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


def not_created(name):
    return f"rizaro.{name} object was not created by rizaro"


MAKERS = {
    "new": "obj = rizaro.{name}.__new__(rizaro.{name})",
    "failed init": """
import os
os.environ["VORN_VISIBLE_DEVICES"] = "#"
obj = rizaro.{name}.__new__(rizaro.{name})
try:
    obj.__init__()
except ValueError:
    pass
""",
    "subclass": """
class Sub(rizaro.{name}):
    pass
obj = Sub.__new__(Sub)
""",
}

# (class named in the refusal, how the object is made, the use of it). Each runs in a child
# interpreter: without the refusal most of these read uninitialised memory and crash it.
UNCONSTRUCTED_SELF = [
    ("Instance", "new", "obj.create_device(0)"),
    ("Instance", "failed init", "obj.create_device(0)"),
    ("Device", "new", "obj.sync()"),
    ("Device", "new", "obj.allocate_buffer(16)"),
    ("Device", "new", "obj.is_destroyed()"),
    ("Device", "new", "obj.destroyed"),
    ("Device", "subclass", "obj.sync()"),
    ("DeviceMetadata", "new", "obj.half"),
    ("Buffer", "new", "obj.copy_in(b'1234')"),
    ("Buffer", "new", "obj.copy_out(bytearray(4))"),
    ("Buffer", "new", "obj.view(0)"),
    ("Buffer", "new", "obj.size"),
    ("ShaderModule", "new", "obj.spv"),
    ("Pipeline", "new", "obj.dispatch([1], [])"),
    ("Pipeline", "new", "obj.num_buffer_args"),
    ("Sequence", "new", "obj.record_copy_buffer(*[rizaro.Buffer.__new__(rizaro.Buffer)] * 2)"),
    ("Sequence", "new", "obj.destroyed"),
    ("CLProgram", "new", "obj.dispatch('k', [1], [1], [])"),
    ("CLProgram", "new", "obj.get_pipeline('k', [1])"),
]


@pytest.mark.parametrize("name, maker, use", UNCONSTRUCTED_SELF,
                         ids=[f"{name} by {maker}: {use}" for name, maker, use in UNCONSTRUCTED_SELF])
def test_members_refuse_an_object_made_without_its_constructor(tmp_path, name, maker, use):
    log = tmp_path / "validation.log"
    result = run_python("import rizaro\n" + MAKERS[maker].format(name=name) + textwrap.dedent(f"""
        try:
            {use}
        except TypeError as error:
            print(error)
        else:
            print("accepted")
        """), VK_KHRONOS_VALIDATION_LOG_FILENAME=str(log))
    assert result.returncode >= 0, f"the interpreter died of signal {-result.returncode}"
    assert result.returncode == 0, result.stderr
    assert not_created(name) in result.stdout.splitlines()
    assert not log.exists() or log.read_text() == ""


ONE_BUFFER = """#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Data { uint words[]; };
void main() { words[0] = 7u; }
"""


@pytest.fixture(scope="module")
def made(device, tmp_path_factory):
    """A live buffer, shader module and pipeline of the module's device."""
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("glsl"))
        module = device.compile_glsl(ONE_BUFFER)
    buffer = device.allocate_buffer(16)
    yield {"buffer": buffer, "module": module, "pipeline": device.create_pipeline(module, "main")}
    device.sync()
    device.deallocate_buffer(buffer)


# (the use, class of the argument, the call given an object of that class made by __new__ alone).
UNCONSTRUCTED_ARGUMENT = [
    ("deallocate_buffer", "Buffer", lambda d, m, arg: d.deallocate_buffer(arg)),
    ("copy_to", "Buffer", lambda d, m, arg: m["buffer"].copy_to(arg)),
    ("copy_from", "Buffer", lambda d, m, arg: m["buffer"].copy_from(arg)),
    ("a buffer in the list", "Buffer", lambda d, m, arg: m["pipeline"].dispatch([1], [arg])),
    ("record_copy_buffer", "Buffer", lambda d, m, arg: d.create_sequence().record_copy_buffer(m["buffer"], arg)),
    ("create_pipeline", "ShaderModule", lambda d, m, arg: d.create_pipeline(arg, "main")),
    ("create_cl_program", "ShaderModule", lambda d, m, arg: d.create_cl_program(arg)),
    ("dispatch_pipeline", "Pipeline", lambda d, m, arg: d.dispatch_pipeline(arg, [1], [m["buffer"]])),
    ("record_pipeline", "Pipeline", lambda d, m, arg: d.create_sequence().record_pipeline(arg, [1], [m["buffer"]])),
    ("submit_sequence", "Sequence", lambda d, m, arg: d.submit_sequence(arg)),
    ("destroy_sequence", "Sequence", lambda d, m, arg: d.destroy_sequence(arg)),
]


@pytest.mark.parametrize("name, call", [row[1:] for row in UNCONSTRUCTED_ARGUMENT],
                         ids=[row[0] for row in UNCONSTRUCTED_ARGUMENT])
def test_arguments_refuse_an_object_made_without_its_constructor(device, made, name, call):
    cls = getattr(rizaro, name)
    with pytest.raises(TypeError) as refused:
        call(device, made, cls.__new__(cls))
    assert str(refused.value) == not_created(name)
    made["pipeline"].dispatch([1], [made["buffer"]])
    device.sync()
    words = bytearray(4)
    made["buffer"].copy_out(words)
    assert words == (7).to_bytes(4, "little")
