// The rizaro Python module: eight classes over the compute runtime. Each member converts its
// arguments, calls one member of the runtime and converts the result. Objects of the bound classes
// are never None nor made without their constructor, and host data crosses only as C-contiguous
// buffer-protocol objects that hold no Python object references, also seen through memoryviews and
// NumPy arrays.
#include "vorn.hpp"

#include "vorn-spv-validation.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

// Python can make an object of a bound class without running its constructor (`Device.__new__(Device)`,
// or an Instance whose `__init__` failed). No object of the runtime stands behind it, and pybind11 would
// hand a member uninitialised memory as `self`. Every cast of an object of a bound class, as the object
// a member is called on or as an argument, goes through these casters, which refuse such an object.
namespace pybind11::detail {

inline void refuseUnconstructed(handle object, const type_info* bound) {
    if (bound == nullptr || !PyObject_TypeCheck(object.ptr(), bound->type)) return;
    const value_and_holder held = reinterpret_cast<instance*>(object.ptr())->get_value_and_holder(bound, false);
    if (held.inst != nullptr && !held.holder_constructed()) {
        throw type_error(std::string(bound->type->tp_name) + " object was not created by rizaro");
    }
}

template <typename Bound>
class constructed_caster : public type_caster_base<Bound> {
public:
    bool load(handle source, bool convert) {
        refuseUnconstructed(source, this->typeinfo);
        return type_caster_base<Bound>::load(source, convert);
    }
};

template <typename Bound>
class constructed_holder_caster : public copyable_holder_caster<Bound, std::shared_ptr<Bound>> {
public:
    bool load(handle source, bool convert) {
        refuseUnconstructed(source, this->typeinfo);
        return copyable_holder_caster<Bound, std::shared_ptr<Bound>>::load(source, convert);
    }
};

template <> class type_caster<vorn::Instance> : public constructed_caster<vorn::Instance> {};
template <> class type_caster<vorn::ShaderModule> : public constructed_caster<vorn::ShaderModule> {};
template <> class type_caster<vorn::DeviceMetadata> : public constructed_caster<vorn::DeviceMetadata> {};
template <> class type_caster<vorn::CLProgram> : public constructed_caster<vorn::CLProgram> {};
template <> class type_caster<vorn::Pipeline> : public constructed_caster<vorn::Pipeline> {};
template <> class type_caster<vorn::CommandSequence> : public constructed_caster<vorn::CommandSequence> {};
template <> class type_caster<vorn::Buffer> : public constructed_caster<vorn::Buffer> {};
template <> class type_caster<vorn::Device> : public constructed_caster<vorn::Device> {};

template <> class type_caster<vorn::shader_module_ptr> : public constructed_holder_caster<vorn::ShaderModule> {};
template <> class type_caster<vorn::cl_program_ptr> : public constructed_holder_caster<vorn::CLProgram> {};
template <> class type_caster<vorn::pipeline_ptr> : public constructed_holder_caster<vorn::Pipeline> {};
template <> class type_caster<vorn::command_sequence_ptr> : public constructed_holder_caster<vorn::CommandSequence> {};
template <> class type_caster<vorn::buffer_ptr> : public constructed_holder_caster<vorn::Buffer> {};
template <> class type_caster<vorn::device_ptr> : public constructed_holder_caster<vorn::Device> {};

}  // namespace pybind11::detail

namespace {

// The objects a host object may be a view through, at most: a chain is short unless built to be long.
constexpr size_t MAX_VIEWED_LINKS = 1024;

// A buffer-protocol request held for the duration of one call.
class HostBuffer {
public:
    HostBuffer(const py::handle& object, bool writable) {
        // Asking for strides rather than contiguity lets every exporter answer, so the refusal of
        // a non-contiguous object is always the BufferError below.
        const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object.ptr(), &mView, flags) != 0) throw py::error_already_set();
        vorn_helpers::ScopeGuard release([this] { PyBuffer_Release(&mView); });
        if (!PyBuffer_IsContiguous(&mView, 'C')) throw py::buffer_error("host data must be C-contiguous");
        // Device bytes written over object references crash the interpreter; read, they send heap
        // addresses. A memoryview may recast such memory (`cast("B")`) and NumPy may wrap the cast,
        // so the objects they show count too.
        refuseObjectReferences(mView.format);
        refuseViewedObjectReferences(object);
        release.dismiss();
    }
    ~HostBuffer() { PyBuffer_Release(&mView); }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    void* data() const { return mView.buf; }
    const Py_buffer& info() const { return mView; }

private:
    // The struct-module code 'O' anywhere in the format, field names (between colons) aside.
    static void refuseObjectReferences(const char* format) {
        bool inName = false;
        for (const char* code = format; code && *code; ++code) {
            if (*code == ':') inName = !inName;
            if (!inName && *code == 'O') throw py::buffer_error("host data must not hold Python objects");
        }
    }

    // Down the chain of objects whose memory the host object shows (a memoryview's `obj`, a NumPy
    // array's `base`), each in the format it exports. Real chains are a few links long (NumPy points
    // a view at the array that owns the memory); one built longer than MAX_VIEWED_LINKS is refused.
    static void refuseViewedObjectReferences(const py::handle& object) {
        py::object viewed = viewedObject(object);
        for (size_t links = 0; viewed; ++links) {
            if (links == MAX_VIEWED_LINKS) throw py::buffer_error("host data is viewed through too many objects");
            Py_buffer exported{};
            if (PyObject_GetBuffer(viewed.ptr(), &exported, PyBUF_FULL_RO) != 0) {
                // A released memoryview no longer knows what it viewed.
                if (PyMemoryView_Check(viewed.ptr())) throw py::error_already_set();
                // Nor does an object that exports no memory (a capsule, an array of datetimes) have
                // a format to check; an array among them still names its base.
                PyErr_Clear();
                viewed = viewedObject(viewed);
                continue;
            }
            vorn_helpers::ScopeGuard release([&exported] { PyBuffer_Release(&exported); });
            refuseObjectReferences(exported.format);
            // Taken while the export is held, so a memoryview cannot be released in between.
            viewed = viewedObject(viewed);
        }
    }

    // What a memoryview or NumPy array shows the memory of, or nothing. An array's base is read
    // through NumPy's own descriptor, which a subclass cannot override.
    static py::object viewedObject(const py::handle& object) {
        if (PyMemoryView_Check(object.ptr())) {
            return py::reinterpret_borrow<py::object>(PyMemoryView_GET_BUFFER(object.ptr())->obj);
        }
        PyTypeObject* ndarray = numpyArrayType(object);
        if (ndarray == nullptr) return {};
        const py::object base = py::getattr(py::handle(reinterpret_cast<PyObject*>(ndarray)), "base", py::none());
        const descrgetfunc get = Py_TYPE(base.ptr())->tp_descr_get;
        if (get == nullptr) return {};
        py::object found =
            py::reinterpret_steal<py::object>(get(base.ptr(), object.ptr(), reinterpret_cast<PyObject*>(ndarray)));
        if (!found) throw py::error_already_set();
        return found.is_none() ? py::object() : found;
    }

    // NumPy's array type among the object's types, found by name: an array outlives any import of
    // NumPy by name (sys.modules may no longer hold it).
    static PyTypeObject* numpyArrayType(const py::handle& object) {
        PyObject* types = Py_TYPE(object.ptr())->tp_mro;
        if (types == nullptr) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types); ++i) {
            auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(types, i));
            if (std::strcmp(type->tp_name, "numpy.ndarray") == 0) return type;
        }
        return nullptr;
    }

    Py_buffer mView{};
};

// Item size times the product of the extents; a zero-dimensional object is one item.
size_t getSizeFromBufferInfo(const Py_buffer& info) {
    uint64_t count = static_cast<uint64_t>(info.itemsize);
    for (int i = 0; i < info.ndim; ++i) count *= static_cast<uint64_t>(info.shape[i]);
    return static_cast<size_t>(count);
}

std::vector<uint8_t> unpackPyBuffer(const py::buffer& object) {
    HostBuffer host(object, false);
    std::vector<uint8_t> bytes(getSizeFromBufferInfo(host.info()));
    if (!bytes.empty()) std::memcpy(bytes.data(), host.data(), bytes.size());
    return bytes;
}

std::vector<uint8_t> unpackOptionalPyBuffer(const std::optional<py::buffer>& object) {
    return object ? unpackPyBuffer(*object) : std::vector<uint8_t>{};
}

template <typename T>
const std::shared_ptr<T>& required(const std::shared_ptr<T>& object, const char* what) {
    if (!object) throw py::type_error(std::string(what) + " must not be None");
    return object;
}

const std::vector<vorn::buffer_ptr>& requiredBuffers(const std::vector<vorn::buffer_ptr>& buffers) {
    for (const auto& buffer : buffers) required(buffer, "a buffer in the list");
    return buffers;
}

// Host bytes to and from the first bytes of a buffer's own range (its offset to the root's end).
void transfer(vorn::Buffer& buffer, const py::buffer& object, bool toHost) {
    HostBuffer host(object, toHost);
    const uint64_t count = getSizeFromBufferInfo(host.info());
    const uint32_t length = buffer.getSize() - buffer.getOffset();
    if (length < count) throw std::runtime_error("Size mismatch!");
    if (toHost) {
        buffer.copyOut(host.data(), static_cast<uint32_t>(count));
    } else {
        buffer.copyIn(host.data(), static_cast<uint32_t>(count));
    }
}

std::vector<uint32_t> wordsFromBytes(const py::bytes& bytes) {
    const std::string_view view(bytes);
    std::vector<uint32_t> words(view.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), view.data(), words.size() * 4);
    return words;
}

// Messages may quote bytes of a module (the validator names a mutated import, say): Python gets them
// with undecodable bytes as \xNN, where pybind11's own translation would raise UnicodeDecodeError
// in place of the error.
void setDecodedError(PyObject* type, const char* what) {
    PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void translateRuntimeErrors(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::range_error&) {
        throw;
    } catch (const std::overflow_error&) {
        throw;
    } catch (const std::invalid_argument& e) {
        setDecodedError(PyExc_ValueError, e.what());
    } catch (const std::runtime_error& e) {
        setDecodedError(PyExc_RuntimeError, e.what());
    }
}

using InstanceClass = py::class_<vorn::Instance, std::unique_ptr<vorn::Instance>>;
using ShaderModuleClass = py::class_<vorn::ShaderModule, vorn::shader_module_ptr>;
using DeviceMetadataClass = py::class_<vorn::DeviceMetadata, std::unique_ptr<vorn::DeviceMetadata>>;
using CLProgramClass = py::class_<vorn::CLProgram, vorn::cl_program_ptr>;
using PipelineClass = py::class_<vorn::Pipeline, vorn::pipeline_ptr>;
using SequenceClass = py::class_<vorn::CommandSequence, vorn::command_sequence_ptr>;
using BufferClass = py::class_<vorn::Buffer, vorn::buffer_ptr>;
using DeviceClass = py::class_<vorn::Device, vorn::device_ptr>;

// Members without parameter names are positional only; py::pos_only() also makes pybind11 refuse
// None as the object a member is called on, which it would otherwise pass on as a null reference.

void bindInstance(InstanceClass& instance) {
    instance.def(py::init<>())
        .def(
            "create_device",
            [](vorn::Instance& self, uint32_t index, std::optional<std::vector<std::string>> extensions) {
                return self.createDevice(index, extensions.value_or(std::vector<std::string>{}));
            },
            py::arg("index"), py::arg("extensions") = py::none());
}

void bindShaderModule(ShaderModuleClass& shaderModule) {
    shaderModule.def_property_readonly("spv", [](vorn::ShaderModule& self) {
        const std::vector<uint32_t> words = self.getSpv();
        return py::bytes(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    }, py::pos_only());
}

void bindDeviceMetadata(DeviceMetadataClass& deviceMetadata) {
    deviceMetadata.def_readonly("char", &vorn::DeviceMetadata::char_, py::pos_only())
        .def_readonly("uchar", &vorn::DeviceMetadata::uchar_, py::pos_only())
        .def_readonly("short", &vorn::DeviceMetadata::short_, py::pos_only())
        .def_readonly("ushort", &vorn::DeviceMetadata::ushort_, py::pos_only())
        .def_readonly("int", &vorn::DeviceMetadata::int_, py::pos_only())
        .def_readonly("uint", &vorn::DeviceMetadata::uint_, py::pos_only())
        .def_readonly("long", &vorn::DeviceMetadata::long_, py::pos_only())
        .def_readonly("fp8e4m3", &vorn::DeviceMetadata::fp8e4m3_, py::pos_only())
        .def_readonly("fp8e5m2", &vorn::DeviceMetadata::fp8e5m2_, py::pos_only())
        .def_readonly("half", &vorn::DeviceMetadata::half_, py::pos_only())
        .def_readonly("float", &vorn::DeviceMetadata::float_, py::pos_only())
        .def_readonly("double", &vorn::DeviceMetadata::double_, py::pos_only())
        .def_readonly("bf16", &vorn::DeviceMetadata::bf16_, py::pos_only());
}

void bindCLProgram(CLProgramClass& clProgram) {
    clProgram
        .def(
            "dispatch",
            [](vorn::CLProgram& self, std::string entryPoint, std::vector<uint32_t> globalSize,
               std::vector<uint32_t> localSize, const std::vector<vorn::buffer_ptr>& buffers,
               const std::optional<py::buffer>& pushConstants) {
                return self.dispatch(entryPoint, globalSize, localSize, requiredBuffers(buffers),
                                     unpackOptionalPyBuffer(pushConstants));
            },
            py::arg("entry_point"), py::arg("global_size"), py::arg("local_size"), py::arg("buffers"),
            py::arg("push_constants") = py::none())
        .def(
            "get_pipeline",
            [](vorn::CLProgram& self, std::string entryPoint, std::vector<uint32_t> localSize,
               const std::optional<py::buffer>& pushConstants) {
                return self.getPipeline(entryPoint, localSize, unpackOptionalPyBuffer(pushConstants));
            },
            py::arg("entry_point"), py::arg("local_size"), py::arg("push_constants") = py::none());
}

void bindPipeline(PipelineClass& pipeline) {
    pipeline
        .def(
            "dispatch",
            [](vorn::Pipeline& self, std::vector<uint32_t> workgroup, std::vector<vorn::buffer_ptr> buffers,
               const std::optional<py::buffer>& pushConstants) {
                std::vector<uint8_t> bytes = unpackOptionalPyBuffer(pushConstants);
                requiredBuffers(buffers);
                return self.dispatch(std::move(workgroup), std::move(buffers), bytes);
            },
            py::arg("workgroup"), py::arg("buffers"), py::arg("push_constants") = py::none())
        .def_property_readonly("num_buffer_args", &vorn::Pipeline::getNumBufferArguments, py::pos_only());
}

void bindSequence(SequenceClass& sequence) {
    sequence
        .def("record_copy_buffer", [](vorn::CommandSequence& self, const vorn::buffer_ptr& src,
                                      const vorn::buffer_ptr& dst) {
            self.recordCopyBuffer(required(dst, "the destination buffer"), required(src, "the source buffer"));
        }, py::pos_only())
        .def(
            "record_pipeline",
            [](vorn::CommandSequence& self, const vorn::pipeline_ptr& recorded, std::vector<uint32_t> workgroup,
               const std::vector<vorn::buffer_ptr>& buffers, const std::optional<py::buffer>& pushConstants) {
                self.recordPipeline(vorn::pipeline_ref(required(recorded, "pipeline")), workgroup,
                                    requiredBuffers(buffers), unpackOptionalPyBuffer(pushConstants));
            },
            py::arg("pipeline"), py::arg("workgroup"), py::arg("buffers"), py::arg("push_constants") = py::none())
        .def_property_readonly("destroyed", &vorn::CommandSequence::isDestroyed, py::pos_only());
}

void bindBuffer(BufferClass& buffer) {
    buffer
        .def("copy_in", [](vorn::Buffer& self, const py::buffer& host) { transfer(self, host, false); },
             py::pos_only())
        .def("copy_out", [](vorn::Buffer& self, const py::buffer& host) { transfer(self, host, true); },
             py::pos_only())
        .def("view", [](vorn::Buffer& self, uint32_t offset) { return self.view(offset); }, py::pos_only())
        .def_property_readonly("size", &vorn::Buffer::getSize, py::pos_only())
        .def_property_readonly("destroyed", &vorn::Buffer::isDestroyed, py::pos_only())
        .def(
            "copy_to",
            [](vorn::Buffer& self, const vorn::buffer_ptr& other, uint64_t selfOffset, uint64_t destOffset,
               uint64_t size) { self.copyTo(required(other, "other"), selfOffset, destOffset, size); },
            py::arg("other"), py::arg("self_offset") = 0, py::arg("dest_offset") = 0, py::arg("size") = 0)
        .def("copy_from", [](vorn::Buffer& self, const vorn::buffer_ptr& other) {
            self.copyFrom(required(other, "the buffer copied from"));
        }, py::pos_only());
}

// What a Device makes: buffers, shader modules, pipelines, CL programs and sequences.
void bindDeviceFactories(DeviceClass& device) {
    device
        .def(
            "allocate_buffer",
            [](vorn::Device& self, uint32_t size, bool host) { return self.allocateBuffer(size, host); },
            py::arg("size"), py::arg("host") = false)
        .def("allocate_buffer_from_array", [](vorn::Device&, uint32_t, bool) -> vorn::buffer_ptr {
            throw std::runtime_error("Not implemented!");
        }, py::pos_only())
        .def("load_shader", [](vorn::Device& self, const py::bytes& spirv) {
            std::vector<uint32_t> words = wordsFromBytes(spirv);
            return self.loadShader(words);
        }, py::pos_only())
        .def(
            "load_shader_from_path",
            [](vorn::Device& self, py::str& path) { return self.loadShaderFromPath(std::string(path)); },
            py::pos_only())
        .def("compile_glsl", [](vorn::Device& self, py::str src) { return self.compileGLSL(std::string(src)); },
             py::pos_only())
        .def("compile_cl", [](vorn::Device& self, std::string src) { return self.compileCL(src); }, py::pos_only())
        .def("create_sequence", &vorn::Device::createSequence, py::pos_only())
        .def(
            "create_pipeline",
            [](vorn::Device& self, const vorn::shader_module_ptr& module, std::string entryPoint,
               const std::optional<py::buffer>& specConstants, const std::optional<py::buffer>& pushConstants) {
                return self.createPipeline(required(module, "shader_module"), entryPoint,
                                           unpackOptionalPyBuffer(specConstants),
                                           unpackOptionalPyBuffer(pushConstants));
            },
            py::arg("shader_module"), py::arg("entry_point"), py::arg("spec_constants") = py::none(),
            py::arg("push_constants") = py::none())
        .def("create_cl_program", [](vorn::Device& self, const vorn::shader_module_ptr& module) {
            return self.createCLProgram(required(module, "shader_module"));
        }, py::pos_only());
}

// What a Device does with what it made: submission, synchronisation and release.
void bindDeviceWork(DeviceClass& device) {
    device.def("is_destroyed", &vorn::Device::isDestroyed, py::pos_only())
        .def_property_readonly("destroyed", &vorn::Device::isDestroyed, py::pos_only())
        .def("destroy_sequence", [](vorn::Device& self, const vorn::command_sequence_ptr& target) {
            self.destroySequence(vorn::command_sequence_ref(required(target, "sequence")));
        }, py::pos_only())
        .def("submit_sequence", [](vorn::Device& self, const vorn::command_sequence_ptr& target) {
            return self.submitSequence(required(target, "sequence"), 0, vorn::command_sequence_ptr{});
        }, py::pos_only())
        .def("dispatch_pipeline", [](vorn::Device& self, const vorn::pipeline_ptr& dispatched,
                                     std::vector<uint32_t> workgroup, const std::vector<vorn::buffer_ptr>& buffers) {
            return self.dispatchPipeline(required(dispatched, "pipeline"), workgroup, requiredBuffers(buffers), {});
        }, py::pos_only())
        .def("sync", [](vorn::Device& self) { self.sync(); }, py::pos_only())
        // For tests: "staged", "mapped" or "auto", the path host transfers take wherever the memory allows.
        .def("_set_transfer_path", [](vorn::Device& self, const std::string& path) {
            self.setTransferPreference(vorn::parseTransferPreference(path));
        }, py::pos_only())
        .def("deallocate_buffer", [](vorn::Device& self, const vorn::buffer_ptr& target) {
            self.deallocateBuffer(required(target, "buffer"));
        }, py::pos_only());
}

}  // namespace

PYBIND11_MODULE(rizaro, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "";
    py::register_exception_translator(translateRuntimeErrors);
    // For tests: how many times the SPIR-V validator has run in this process.
    m.def("_validation_count", &spirvValidationCount);
    // Every class is registered before any member is bound, so each signature names its Python types.
    InstanceClass instance(m, "Instance");
    ShaderModuleClass shaderModule(m, "ShaderModule");
    DeviceMetadataClass deviceMetadata(m, "DeviceMetadata");
    CLProgramClass clProgram(m, "CLProgram");
    PipelineClass pipeline(m, "Pipeline");
    SequenceClass sequence(m, "Sequence");
    BufferClass buffer(m, "Buffer");
    DeviceClass device(m, "Device");

    bindInstance(instance);
    bindShaderModule(shaderModule);
    bindDeviceMetadata(deviceMetadata);
    bindCLProgram(clProgram);
    bindPipeline(pipeline);
    bindSequence(sequence);
    bindBuffer(buffer);
    bindDeviceFactories(device);
    bindDeviceWork(device);
}
