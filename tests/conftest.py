import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))


@pytest.fixture(scope="module")
def rs():
    """The module, initialised on the test data directory."""
    import vornalis_module

    return vornalis_module.load_initialised()


@pytest.fixture(scope="module")
def lib_context(tmp_path_factory):
    """The C library through ctypes with a second context from the module's
    data directory, for comparing the module with the exports."""
    import vornalis_ctypes as vc
    import vornalis_module

    lib = vc.load()
    old = os.environ.get("XDG_CACHE_HOME")
    os.environ["XDG_CACHE_HOME"] = str(tmp_path_factory.mktemp("cache"))
    try:
        context = lib.vornalis_context_from_data_dir(str(vornalis_module.initialised_data_dir()).encode())
    finally:
        if old is None:
            del os.environ["XDG_CACHE_HOME"]
        else:
            os.environ["XDG_CACHE_HOME"] = old
    assert context, vc.last_error()
    yield lib, context
    lib.vornalis_context_free(context)


@pytest.fixture
def proxy_recorder():
    """A proxy that refuses and records every request: the query tests point
    the probe's or the module's proxy variables at it, so that a request that
    slips past the local server fails here instead of reaching a service.
    It must have seen nothing unless the test took what it expected."""
    from local_archive import ProxyRecorder

    proxy = ProxyRecorder()
    yield proxy
    assert proxy.take() == [], "a request escaped the local server"
    proxy.close()
