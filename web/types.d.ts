// Types of the page's shared records, for editors.
export interface SessionRow { key: string; session: string; host?: number; title?: string; status?: 'idle' | 'busy' | 'waiting'; at?: number; [k: string]: unknown }
export interface OverviewSnapshot { sessions: SessionRow[]; archived?: SessionRow[]; boot?: string; version?: string; [k: string]: unknown }
export interface DeviceRecord { id: string; key: CryptoKey; publicKey: { kty: 'EC'; crv: 'P-256'; x: string; y: string } }
export interface VeskShell { kind?: string; version?: string; deviceName?: string; autoPair?: boolean; [member: string]: unknown }
declare global { interface Window { veskShell?: VeskShell; veskTheme: { get(): 'system' | 'light' | 'dark'; dark(): boolean; set(choice: string): void } } }
