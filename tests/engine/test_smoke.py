def test_engine_imports():
    import zedozevaza.bindings._engine as engine

    assert engine.__test__ == {}
