import pytest
from threadpoolctl import threadpool_limits


@pytest.fixture(autouse=True)
def few_threads():
    # boosted experts and networks fight for busy cores otherwise
    with threadpool_limits(2):
        yield
