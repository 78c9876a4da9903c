// The organisation entry of the voice settings against the real `vesk serve`
// and the fake relay: a host that kept an earlier organisation voice state
// shows the invite form; the relay answers the first activation with its
// slot conflict, "顶替旧主机" enrols with replace, and the organisation's
// voice becomes available; clearing a personal key then goes back to it. An
// organisation's invitation entered on the devices page shows on the voice
// page at once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeRelay } from '../support/fake_relay/fake_relay.mjs';
import { PHONE, launchBrowser, pairedPage, shots, startService } from './service.mjs';

const DESK = { width: 1440, height: 900 };
const ORG = '极光科技';

function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) { const f = findFile(p, name); if (f) return f; }
  }
  return null;
}

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}
// The page at both sizes (the settings window keeps its page).
async function shots2(page, name) {
  await shot(page, `${name}-desktop`);
  await page.setViewportSize(PHONE);
  await page.waitForTimeout(250);
  await shot(page, `${name}-phone`);
  await page.setViewportSize(DESK);
  await page.waitForTimeout(250);
}
const toastHas = (page, text) => page.waitForFunction((t) => (document.getElementById('toast')?.textContent || '').includes(t), text);
const configPost = (page) => page.waitForRequest((r) => r.url().endsWith('/api/voice/config') && r.method() === 'POST');

describe('the organisation entry of the voice settings', () => {
  const m = { dir: '', relay: null, svc: null, browser: null };
  before(async () => {
    m.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-voice-org-'));
    m.relay = await startFakeRelay(path.join(m.dir, 'relay'));
    const entryDoc = { instanceId: 'inst-fake', v: 2, host: '127.0.0.1', port: m.relay.sshPort, hostKey: m.relay.hostKey };
    await m.relay.control('POST', '/https', { path: '/enroll-entry.json', status: 200, body: JSON.stringify(entryDoc) });
    // The code's slot is held by another host's key: the first try conflicts.
    await m.relay.control('POST', '/enroll', { invites: ['ABCDEFGH'], slots: { 1: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOldHostOldHostOldHostOldHostOldHost1234' },
      identity: { instanceId: 'inst-fake', userId: 'u-acme', kind: 'org', orgId: 'org-acme', orgName: ORG, revision: 1, orgVoice: true } });
    await m.relay.control('POST', '/model', { voiceToken: { ok: true, voiceEnabled: true, disabled: false, token: 'tok-fake',
      endpoint: 'https://voice.test/asr', orgId: 'org-acme', orgName: ORG } });
    m.svc = await startService({ env: { SSL_CERT_FILE: m.relay.caFile, VESK_RELAY_DIAL: `127.0.0.1:${m.relay.httpsPort}`,
      VESK_ENROLL_ENTRY_URL: `https://127.0.0.1:${m.relay.httpsPort}/enroll-entry.json` } });
    // An organisation's voice was switched off for this host before it left the group.
    const r = await m.svc.admin('POST', '/api/voice/config', { hotwords: ['Vesk'] });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    await m.svc.restart({ between: () => {
      const file = findFile(m.svc.home, 'voice.json');
      assert.ok(file, 'the voice configuration file');
      fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, 'utf8')), orgDisabled: true }, null, 2));
    } });
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.svc?.stop();
    await m.relay?.stop();
    fs.rmSync(m.dir, { recursive: true, force: true });
  });

  test('the invite conflicts, 顶替旧主机 enrols, and clearing a key goes back to the organisation', async () => {
    const { page, ctx, errors } = await pairedPage(m.browser, m.svc, { viewport: DESK });
    await page.click('#settingsBtn');
    await page.click('.set-tab[data-tab="voice"]');
    await page.waitForSelector('.voice-page:not(.loading) .voice-invite');
    assert.match(await page.textContent('[data-row="voice-org"]'), /组织语音.*输入组织邀请码开通/);
    assert.equal(await page.getAttribute('[data-row="voice-org"]', 'aria-checked'), 'true');
    assert.ok(await page.locator('[role="radiogroup"][aria-label="语音来源"] [data-row="voice-custom"]').count());
    assert.equal(await page.isDisabled('.voice-activate'), true);
    await shots2(page, 'voice-org-invite');

    // Typed in lower case with a dash, cleaned and grouped on leaving the field.
    await page.fill('.voice-invite', 'abcdefgh');
    assert.equal(await page.inputValue('.voice-invite'), 'ABCDEFGH');
    await page.locator('.voice-invite').blur();
    assert.equal(await page.inputValue('.voice-invite'), 'ABCD-EFGH');
    const first = page.waitForRequest((r) => r.url().endsWith('/api/relay/enroll'));
    await page.click('.voice-activate');
    assert.deepEqual(JSON.parse((await first).postData()), { invite: 'ABCDEFGH', replace: false });
    await page.waitForSelector('.voice-conflict button:has-text("顶替旧主机")', { timeout: 20000 }).catch(async (e) => {
      throw new Error(`${e.message}: ${await page.textContent('.voice-page')}\n${m.svc.log()}`);
    });
    assert.match(await page.textContent('.voice-conflict p'), /--replace|顶替/);
    await shots2(page, 'voice-org-conflict');

    const second = page.waitForRequest((r) => r.url().endsWith('/api/relay/enroll'));
    await page.click('.voice-conflict button');
    assert.deepEqual(JSON.parse((await second).postData()), { invite: 'ABCDEFGH', replace: true });
    await toastHas(page, `已接入「${ORG}」语音输入`).catch(async (e) => {
      throw new Error(`${e.message}: ${await page.textContent('#toast')} ${await page.textContent('.voice-page')}\n${m.svc.log()}`);
    });
    await page.waitForSelector('.voice-page:not(.loading) [data-row="voice-org"]:has-text("组织统一提供，无需密钥")');
    assert.match(await page.textContent('[data-row="voice-org"]'), new RegExp(ORG));
    assert.equal(await page.locator('.voice-invite').count(), 0, 'the form is gone');
    assert.ok(await page.locator('[data-row="voice-sync"]').count(), 'the sync row on the organisation tab');
    await shots2(page, 'voice-org-enrolled');

    // A personal key beside the organisation, then cleared: back to "auto" and the main page.
    await page.click('[data-row="voice-custom"]');
    await page.waitForSelector('.voice-custom-page');
    await page.fill('.voice-key', 'sk-org-side-key-5678');
    const saved = configPost(page);
    await page.click('.voice-save');
    assert.equal(JSON.parse((await saved).postData()).apiKey, 'sk-org-side-key-5678');
    await page.waitForSelector('.voice-page:not(.voice-custom-page) [data-row="voice-custom"] .voice-config');
    assert.equal(await page.getAttribute('[data-row="voice-custom"] [role="radio"]', 'aria-checked'), 'true');
    await shots2(page, 'voice-org-with-key');
    await page.click('[data-row="voice-custom"] .voice-config');
    await page.waitForSelector('.voice-custom-page .voice-clear');
    const cleared = configPost(page);
    await page.click('.voice-clear');
    assert.deepEqual(JSON.parse((await cleared).postData()), { clearKey: true, mode: 'auto' });
    await toastHas(page, '已清除密钥并切回组织语音');
    await page.waitForSelector('.voice-page:not(.voice-custom-page) [data-row="voice-org"][aria-checked="true"]');
    assert.match(await page.textContent('[data-row="voice-custom"]'), /填写个人豆包语音密钥/);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

// An organisation's invitation typed into the devices page's boxes: the
// voice page, read before as a host of no organisation, names the
// organisation's voice as soon as the host is enrolled.
describe('an organisation enrolment from the devices page', () => {
  const m = { dir: '', relay: null, svc: null, browser: null };
  before(async () => {
    m.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-voice-enrol-'));
    m.relay = await startFakeRelay(path.join(m.dir, 'relay'));
    const entryDoc = { instanceId: 'inst-fake', v: 2, host: '127.0.0.1', port: m.relay.sshPort, hostKey: m.relay.hostKey };
    await m.relay.control('POST', '/https', { path: '/enroll-entry.json', status: 200, body: JSON.stringify(entryDoc) });
    await m.relay.control('POST', '/enroll', { invites: ['HJKMNPQR'],
      identity: { instanceId: 'inst-fake', userId: 'u-acme', kind: 'org', orgId: 'org-acme', orgName: ORG, revision: 1, orgVoice: true } });
    m.svc = await startService({ env: { SSL_CERT_FILE: m.relay.caFile, VESK_RELAY_DIAL: `127.0.0.1:${m.relay.httpsPort}`,
      VESK_ENROLL_ENTRY_URL: `https://127.0.0.1:${m.relay.httpsPort}/enroll-entry.json` } });
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.svc?.stop();
    await m.relay?.stop();
    fs.rmSync(m.dir, { recursive: true, force: true });
  });

  test('the voice page offers the organisation\'s voice right after the devices page enrolled the host', async () => {
    const { page, ctx, errors } = await pairedPage(m.browser, m.svc, { viewport: DESK });
    await page.click('#settingsBtn');
    await page.click('.set-tab[data-tab="voice"]');
    await page.waitForSelector('.voice-page:not(.loading) [data-row="voice-custom"]');
    assert.equal(await page.locator('[data-row="voice-org"]').count(), 0, 'no organisation before enrolling');
    await page.click('.set-tab[data-tab="devices"]');
    await page.click('#settingsPage [data-row="add"]');
    await page.focus('#settingsPage .code-box[data-i="0"]');
    await page.keyboard.type('hjkmnpqr');
    await page.click('#settingsPage [data-act="enroll"]');
    await page.waitForFunction(() => (document.getElementById('toast')?.textContent || '').includes('已开通远程服务'), undefined, { timeout: 20000 })
      .catch(async (e) => assert.fail(`${e.message}: ${await page.textContent('#settingsPage')}\n${m.svc.log()}`));
    await page.click('.set-tab[data-tab="voice"]');
    await page.waitForSelector(`.voice-page:not(.loading) [data-row="voice-org"]:has-text("${ORG}")`, { timeout: 10000 })
      .catch(async (e) => assert.fail(`${e.message}: ${await page.textContent('#settingsPage')}`));
    await shots2(page, 'voice-org-after-devices-enrol');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
