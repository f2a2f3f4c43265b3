import highspy
import pytest


@pytest.fixture
def highs():
    h = highspy.Highs()
    h.silent()
    return h


@pytest.fixture(scope="session")
def gurobi_env():
    gp = pytest.importorskip("gurobipy")
    env = gp.Env(empty=True)
    env.setParam("OutputFlag", 0)
    env.start()
    yield env
    env.dispose()


@pytest.fixture
def gurobi(gurobi_env):
    import gurobipy as gp

    m = gp.Model(env=gurobi_env)
    yield m
    m.dispose()
