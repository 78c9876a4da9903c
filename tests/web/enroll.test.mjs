// Enrolment from the settings against the fake relay: the real `vesk serve`
// fetches the relay's entry document over HTTPS (the fake's test CA), enrols
// over SSH with the invitation code typed into the eight boxes and learns its
// relay address; the page ends on the pair page, whose QR information is the
// service's own pairing string, and a device paired with it is listed there.
// The enrolled host then authorises a remote computer: its invitation goes
// sealed through the host's forward into the fake relay's mailbox, and the
// computer signs in with it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startFakeRelay } from '../support/fake_relay/fake_relay.mjs';
import { DESKTOP, PHONE, launchBrowser, pairedPage, shots, startService, until } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const stub = fs.readFileSync(path.join(here, 'win_shell_stub.js'), 'utf8');
const QR = 'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><rect width="21" height="21" fill="#fff"/><path d="M1 1h7v7H1zM13 1h7v7h-7zM1 13h7v7H1zM10 10h2v2h-2z" fill="#000"/></svg>').toString('base64');
const BOX = 'enrolledhostmailboxabcd234';

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}
const toastHas = (page, text) => page.waitForFunction((t) => (document.getElementById('toast')?.textContent || '').includes(t), text);
const boxes = (page) => page.$$eval('#settingsPage .code-box', (els) => els.map((e) => e.value).join(''));
const pairInfoOf = (text) => JSON.parse(Buffer.from(text.slice('vesk-pair:'.length), 'base64url').toString());

describe('enrolment from the settings and a remote computer on the enrolled host', () => {
  const m = { dir: '', relay: null, svc: null, browser: null, page: null, ctx: null, errors: null, shell: [] };
  before(async () => {
    m.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-enroll-'));
    m.relay = await startFakeRelay(path.join(m.dir, 'relay'));
    const entryDoc = { instanceId: 'inst-fake', v: 2, host: '127.0.0.1', port: m.relay.sshPort, hostKey: m.relay.hostKey };
    await m.relay.control('POST', '/https', { path: '/enroll-entry.json', status: 200, body: JSON.stringify(entryDoc) });
    await m.relay.control('POST', '/enroll', { invites: ['ABCDEFGH'] });
    await m.relay.control('POST', '/box', { box: BOX });
    // The relay's name is dialled at the fake's HTTPS side: the mailbox.
    m.svc = await startService({ env: { SSL_CERT_FILE: m.relay.caFile, VESK_RELAY_DIAL: `127.0.0.1:${m.relay.httpsPort}`,
      VESK_ENROLL_ENTRY_URL: `https://127.0.0.1:${m.relay.httpsPort}/enroll-entry.json` } });
    m.browser = await launchBrowser();
    // A page in the desktop shell, which makes pairing QR codes: its
    // pairing information is what the service mints for a scan.
    Object.assign(m, await pairedPage(m.browser, m.svc));
    await m.page.exposeFunction('__nativeAct', async (msg) => {
      if (msg.act !== 'pairInfo') return [true, null];
      const r = await m.svc.admin('POST', '/api/code', { kind: 'screen' });
      if (r.status !== 200) return [false, r.json?.error || `${r.status}`];
      m.shell.push(r.json.info);
      return [true, { qr: QR, expires: r.json.expires }];
    });
    await m.page.addInitScript({ content: "localStorage.setItem('vesk.checked', '1');\n" + stub });
    await m.page.reload();
    await m.page.waitForFunction(() => document.documentElement.dataset.live === 'open');
  });
  after(async () => {
    await m.ctx?.close();
    await m.browser?.close();
    await m.svc?.stop();
    await m.relay?.stop();
    fs.rmSync(m.dir, { recursive: true, force: true });
  });

  test('the eight boxes enrol the host and the page ends on the pair page, where a new device shows', async () => {
    const { page } = m;
    assert.equal((await m.svc.admin('GET', '/api/relay')).json.relay, null);
    await page.click('#settingsBtn');
    await page.click('#settingsNav .set-tab[data-tab="devices"]');
    // Not enrolled, in a shell that can pair: adding a device enrols first.
    await page.click('#settingsPage [data-row="add"]');
    await page.waitForSelector('#settingsPage .code-box[data-i="0"]');
    assert.equal(await page.textContent('#settingsCrumb'), '设备/开通远程服务');
    // The logo keeps its 52 px against the page's icon size.
    assert.equal(await page.$eval('#settingsPage .set-enroll-logo svg', (e) => e.getBoundingClientRect().width), 52);
    await page.focus('#settingsPage .code-box[data-i="0"]');
    await page.keyboard.type('abcd');
    await page.waitForFunction(() => document.activeElement?.dataset?.i === '4').catch(async (e) => {
      throw new Error(`${e.message}: ${await boxes(page)} ${await page.evaluate(() => document.activeElement?.outerHTML)}`);
    });
    await page.keyboard.type('efgh');
    await until(async () => (await boxes(page)) === 'ABCDEFGH', 'the boxes filled one by one');
    await shot(page, 'settings-enroll-filled-desktop');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-enroll-filled-phone');
    await page.setViewportSize(DESKTOP);
    await page.click('#settingsPage [data-act="enroll"]');

    await toastHas(page, '已开通远程服务').catch(async (e) => {
      throw new Error(`${e.message}: ${await page.textContent('#settingsPage')}\n${m.svc.log()}`);
    });
    await page.waitForFunction(() => document.getElementById('settingsCrumb').textContent === '设备/添加设备');
    await page.waitForSelector('#settingsPage .set-qr[src^="data:image/"]');
    assert.equal(await page.$('#settingsPage .set-pair-error'), null);
    assert.equal(await boxes(page).catch(() => ''), '', 'the code is cleared');
    // The service enrolled with the typed code and took the relay's address.
    const relay = (await m.svc.admin('GET', '/api/relay')).json;
    assert.match(relay.host, /^[a-z0-9]{10}\.relay\.test$/);
    assert.equal(relay.relay.domain, 'relay.test');
    const enrolled = (await m.relay.state()).log.filter((e) => e.user === 'veskenroll');
    assert.equal(enrolled.length, 1);
    assert.equal(JSON.parse(enrolled[0].stdin).invite, 'ABCDEFGH');
    // The QR carries the service's pairing string for that address.
    assert.ok(m.shell.length >= 1);
    const info = pairInfoOf(m.shell.at(-1));
    assert.equal(info.host, relay.host);
    assert.equal(await page.evaluate(async () => (await import('/settings/devices.js')).rootEnrolled()), true);

    // A phone pairs with it: the page's 3 s list names it, and removes it.
    const phone = await m.browser.newContext({ viewport: PHONE });
    const pp = await phone.newPage();
    await pp.goto(`${m.svc.base}/pair.html`);
    await pp.waitForSelector('#pair.ready');
    await pp.fill('#code', info.code);
    await pp.click('button[type=submit]');
    await pp.waitForURL(`${m.svc.base}/`);
    await phone.close();
    const joined = (await m.svc.admin('GET', '/api/devices')).json.devices.find((d) => d.via === '扫码');
    assert.ok(joined, 'the device paired by the scan code');
    const line = `「${joined.name}」已加入（扫码）`;
    await page.waitForFunction((t) => document.getElementById('settingsPage').textContent.includes(t), line, { timeout: 10000 });
    await shot(page, 'settings-pair-enrolled-desktop');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-pair-enrolled-phone');
    await page.setViewportSize(DESKTOP);
    await page.locator('#settingsPage .set-row', { hasText: line }).getByRole('button', { name: '移除' }).click();
    await toastHas(page, `已移除「${joined.name}」`);
    assert.equal((await m.svc.admin('GET', '/api/devices')).json.devices.some((d) => d.id === joined.id), false);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settingsPage [data-host]');
    // Enrolled now: the add row goes straight to the pair page.
    await page.click('#settingsPage [data-row="add"]');
    await page.waitForSelector('#settingsPage .set-qr');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    assert.deepEqual(m.errors, []);
  });

  test('allowing a remote computer: the enrolled host invites it through the mailbox and it signs in', async () => {
    const { page } = m;
    const computer = await globalThis.crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    const pub = await globalThis.crypto.subtle.exportKey('jwk', computer.publicKey);
    const priv = await globalThis.crypto.subtle.exportKey('jwk', computer.privateKey);
    const code = 'vesk-device:' + Buffer.from(JSON.stringify({ v: 1, box: BOX, key: { x: pub.x, y: pub.y }, name: '会议室电脑',
      exp: Date.now() + 600000 })).toString('base64url');
    const mailbox = async () => (await m.relay.state()).boxes[BOX];
    assert.equal(await page.evaluate(async (c) => (await import('/settings/devices.js')).confirmComputer(c), code), true);
    await page.waitForSelector('#sheetCard[data-kind="device-confirm"]');
    await until(async () => (await mailbox()).length === 1, 'the seen note in the mailbox');
    assert.deepEqual(JSON.parse((await mailbox())[0].body), { v: 1, scan: 'seen' });
    await page.click('#sheetCard [data-act="allow"]');
    await toastHas(page, '已授权「会议室电脑」').catch(async (e) => {
      throw new Error(`${e.message}: ${await page.textContent('#toast')}`);
    });
    const put = await mailbox();
    assert.equal(put.length, 2);
    assert.equal(put[1].host, 'relay.test');
    assert.equal(put[1].cookie, null, 'no login reaches the relay');
    assert.equal(put[1].sign, null);
    const opened = JSON.parse(execFileSync('/usr/bin/python3', [path.join(here, '../../web/testing/open_box.py')],
      { input: JSON.stringify({ d: priv.d, box: JSON.parse(put[1].body) }) }));
    assert.equal(opened.v, 1);
    assert.equal(opened.hosts.length, 1);
    const invite = pairInfoOf(opened.hosts[0].info);
    assert.equal(invite.host, (await m.svc.admin('GET', '/api/relay')).json.host);

    // The computer signs in with the invitation; it shows as authorised by this page.
    const ctx = await m.browser.newContext();
    const cp = await ctx.newPage();
    await cp.goto(`${m.svc.base}/pair.html`);
    await cp.waitForSelector('#pair.ready');
    await cp.fill('#code', invite.code);
    await cp.click('button[type=submit]');
    await cp.waitForURL(`${m.svc.base}/`);
    await ctx.close();
    const list = (await m.svc.admin('GET', '/api/devices')).json.devices;
    const me = await page.evaluate(async () => (await import('/core/env.js')).device?.id);
    const self = list.find((d) => d.id === me);
    assert.ok(list.some((d) => d.via === `由「${self.name}」授权`), JSON.stringify(list.map((d) => d.via)));
    assert.deepEqual(m.errors, []);
  });
});
