import pytest
from brackel_platform import Platform


@pytest.fixture
def platform(loopback):
    return Platform(loopback)
