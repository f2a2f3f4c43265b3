"""Grid tariff pricing SDK."""
