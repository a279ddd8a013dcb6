// The configuration directory the Bridge shares with the plug-in, when
// "KELVORA_CONFIG_DIR" does not name one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { configDirectory } from '../bridge/config.mjs';

test('the configuration directory follows the variable, then the platform default', () => {
  const cases = [
    { env: { KELVORA_CONFIG_DIR: '/srv/k', HOME: '/h' }, platform: 'linux', expected: '/srv/k' },
    { env: { KELVORA_CONFIG_DIR: '', HOME: '/h' }, platform: 'linux', expected: '/h/.config/Kelvora' },
    { env: { HOME: '/h', XDG_CONFIG_HOME: '/x' }, platform: 'linux', expected: '/x/Kelvora' },
    { env: { HOME: '/h', XDG_CONFIG_HOME: 'relative' }, platform: 'linux', expected: '/h/.config/Kelvora' },
    { env: { HOME: '/h', XDG_CONFIG_HOME: '/x' }, platform: 'darwin', expected: '/h/Library/Application Support/Kelvora' },
  ];
  for (const { env, platform, expected } of cases) {
    assert.equal(configDirectory(env, platform), expected, JSON.stringify({ env, platform }));
  }
});
